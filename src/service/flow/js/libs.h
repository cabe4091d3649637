// The texts of the two libraries every evaluation starts with: Moment.js 2.29.1 (global `moment`)
// and the minified Lodash 4.17.15 (global `_`). Embedded at build time from node_modules.
#pragma once

#include <string_view>

namespace rowlark::service::flow::js {

extern const std::string_view Moment;
extern const std::string_view Lodash;

}  // namespace rowlark::service::flow::js

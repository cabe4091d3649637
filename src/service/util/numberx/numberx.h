// Finds the number written in a phrase. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace rowlark::service::util::numberx {

// The leftmost run of an optional "-", ASCII digits and an optional "." with more digits in
// `data` ("前1.5天" gives "1.5", "后-2周" gives "-2"), or "" when there is none.
std::string GetNumberExp(std::string_view data);

}  // namespace rowlark::service::util::numberx

// The Moment.js calls that settings strings make most, answered without the engine: `moment()` or
// `moment('<ISO date>')`, then `add`, `subtract`, `startOf`, `endOf`, then `format(...)`,
// `valueOf()`, `unix()`, `toISOString()`, `toJSON()` or nothing (the moment's ISO text), on
// literals. The answer is the completion value Moment.js 2.29.1 gives in a new context whose local
// time zone is UTC; any other text, argument, unit or format token, any value outside the years
// 1000-9999, and any text longer than 1 KB gets no answer, and the engine runs the text (under its
// time and heap limits, which this does not need within that size). Pure apart from `now`;
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "service/util/json/json.h"

namespace rowlark::service::flow::js {

// `now` reads the clock in milliseconds as JavaScript's Date.now() does (a fraction is floored
// here); it is called once, and only for `moment()`.
std::optional<json::Value> MomentCallInUtc(std::string_view source, double (*now)());

}  // namespace rowlark::service::flow::js

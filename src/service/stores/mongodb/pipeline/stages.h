// Turns a query-options object into the aggregation stages the find operations run. Building is
// kept apart from running: a plan is complete (or an error) before anything reaches the server.
// Pure functions; the options object is changed in place (keys moved and deleted), so it must not
// be shared between concurrent calls.
#pragma once

#include <optional>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

// Failure messages of the stage builders.
inline constexpr std::string_view kErrFilterFormat = "filter格式不正确";
inline constexpr std::string_view kErrLookupsFormat = "$lookups的值数据格式不正确";
inline constexpr std::string_view kErrLookupProjectFormat =
    "$lookups的关联查询时内部project格式错误，不是bson.M";
inline constexpr std::string_view kErrWithoutBodyFormat = "withoutBody格式不正确";
inline constexpr std::string_view kErrWithCountFormat = "withCount格式不正确";

struct FindPlan {
  // Stages whose documents are the result; unused when with_body is false.
  json::Value stages = json::Value::array();
  // Stages whose documents are counted ("withoutBody" or "withCount"); none means a count of 0.
  std::optional<json::Value> count_stages;
  bool with_body = true;
};

// The stages of FindFilterOld: lookups before the matches, then grouping, count, sort, skip,
// limit and projection.
[[nodiscard]] Result<FindPlan> BuildFindFilterOld(json::Value& options);
// The stages of FindFilterLimitOld: the same pieces ordered so that lookups run on the limited
// page only.
[[nodiscard]] Result<FindPlan> BuildFindFilterLimitOld(json::Value& options);

// A copy of `stages` ending with {"$count": "count"}.
[[nodiscard]] json::Value CountStages(const json::Value& stages);

}  // namespace rowlark::service::stores::mongodb

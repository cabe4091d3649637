// The platform's query-options object as a record, and the count record of a counting aggregation.
// The stage builders work on the options as a generic JSON object (callers may send any of its
// keys, with any kind of value); ToValue gives that object for a record built in code.
#pragma once

#include <cstdint>
#include <optional>

#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

struct QueryOption {
  std::optional<int64_t> Limit;           // "limit": a "$limit" stage
  std::optional<int64_t> Skip;            // "skip": a "$skip" stage
  std::optional<json::Value> Sort;        // "sort": field -> 1 or -1; absent sorts by "_id"
  std::optional<json::Value> Filter;      // "filter": conditions, "$lookup", "$lookups"
  std::optional<bool> WithCount;          // "withCount": also count the matches
  std::optional<bool> WithoutBody;        // "withoutBody": count only
  std::optional<json::Value> Project;     // "project": a "$project" body
  std::optional<json::Value> GroupFields; // "groupFields": accumulators of a grouping
  std::optional<json::Value> GroupBy;     // "groupBy": the grouping key
  std::optional<bool> HasForeignKey;      // "hasForeignKey": use QueryLookupList
  std::optional<json::Value> QueryLookupList;  // "queryLookupList": "$lookup" bodies
  std::optional<bool> SortFirst;          // "sortFirst": QueryLookupList after the "$match" stages
  std::optional<json::Value> Pipeline;    // "pipeline": carried, not used by the find operations
  std::optional<json::Value> Group;       // "group": a complete "$group" body

  // The options object holding the members that are set.
  [[nodiscard]] json::Value ToValue() const;
};

struct QueryCount {
  std::optional<int64_t> Count;  // "count"
};

}  // namespace rowlark::service::stores::mongodb

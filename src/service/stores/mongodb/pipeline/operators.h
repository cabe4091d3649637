// The operators a record filter may use and the members a query-options object may hold: the one
// list the platform's stores understand, for checks made before a query is sent. Constant data and
// pure look-ups; thread-safe.
#pragma once

#include <span>
#include <string_view>

namespace rowlark::service::stores::mongodb {

// Query operators of a filter condition ("$gte", "$in", "$or", ...), and the filter's own
// "$lookup" and "$lookups".
[[nodiscard]] std::span<const std::string_view> QueryOperators();
[[nodiscard]] bool IsQueryOperator(std::string_view name);

// Operators whose value is no filter condition (an aggregation expression, a schema, a script, a
// lookup stage): a check of filter operators does not look inside them.
[[nodiscard]] bool IsOpaqueQueryOperator(std::string_view name);

// The members of a query-options object (QueryOption).
[[nodiscard]] std::span<const std::string_view> QueryOptionKeys();
[[nodiscard]] bool IsQueryOptionKey(std::string_view name);

}  // namespace rowlark::service::stores::mongodb

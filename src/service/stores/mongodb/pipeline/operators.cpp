/*
 * Answers membership questions about filter operators and option names from three constant tables.
 * Each look-up is an exact, case-sensitive linear scan, so "$gte" is found and "gte" is not. The
 * spans handed out point into these static tables and stay valid for the life of the program.
 */
#include "service/stores/mongodb/pipeline/operators.h"

#include <algorithm>
#include <array>

namespace rowlark::service::stores::mongodb {
namespace {

constexpr auto kOperators = std::to_array<std::string_view>({
    // comparison
    "$eq", "$gt", "$gte", "$in", "$lt", "$lte", "$ne", "$nin",
    // logical
    "$and", "$not", "$nor", "$or",
    // element
    "$exists", "$type",
    // evaluation ($options goes with $regex; $search and the rest with $text)
    "$expr", "$jsonSchema", "$mod", "$regex", "$options", "$text", "$search", "$language",
    "$caseSensitive", "$diacriticSensitive", "$where",
    // geospatial
    "$geoIntersects", "$geoWithin", "$near", "$nearSphere", "$box", "$center", "$centerSphere",
    "$geometry", "$maxDistance", "$minDistance", "$polygon",
    // array
    "$all", "$elemMatch", "$size",
    // bitwise
    "$bitsAllClear", "$bitsAllSet", "$bitsAnyClear", "$bitsAnySet",
    // others
    "$comment", "$rand",
    // the platform's lookups inside a filter
    "$lookup", "$lookups",
});

// Each name here is also in kOperators, so an opaque operator passes IsQueryOperator too; an
// addition must go into both lists to keep that.
constexpr auto kOpaque = std::to_array<std::string_view>({"$expr", "$jsonSchema", "$where", "$lookup", "$lookups"});

// The same fourteen keys that QueryOption::ToValue can write; a key added on one side only would
// be written but not recognised, or the reverse.
constexpr auto kOptionKeys = std::to_array<std::string_view>({
    "limit", "skip", "sort", "filter", "withCount", "withoutBody", "project",
    "groupFields", "groupBy", "hasForeignKey", "queryLookupList", "sortFirst", "pipeline", "group",
});

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::span<const std::string_view> QueryOperators() { return kOperators; }
bool IsQueryOperator(std::string_view name) { return Contains(kOperators, name); }
bool IsOpaqueQueryOperator(std::string_view name) { return Contains(kOpaque, name); }
std::span<const std::string_view> QueryOptionKeys() { return kOptionKeys; }
bool IsQueryOptionKey(std::string_view name) { return Contains(kOptionKeys, name); }

}  // namespace rowlark::service::stores::mongodb

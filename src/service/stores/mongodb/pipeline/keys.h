// Key conversions between the platform's "id" and MongoDB's "_id", and the cleaning of filter
// conditions that cannot match anything. Pure functions on generic JSON values; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

// Stands for a condition that can match nothing (an "$in" with no values).
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

// Renames every member "id" to "_id" in objects at any depth (inside lists too), in place; a
// renamed member replaces an existing "_id".
void ConvertKeyID(json::Value& v);
// Renames every member "_id" to "id" at any depth, in place; a renamed member replaces an "id".
void ConvertKeyUnderlineID(json::Value& v);

// Cleans a condition: an object holding an "$in" with null or no values becomes the marker
// kDropBadValueEmptyArray; members whose cleaned value is the marker, and "$"-operators left with
// an empty list, are removed; lists lose objects left empty; "id" is written "_id" and a name
// ending in "Id" is written with "._id" in place of "Id". Returns a new value.
[[nodiscard]] json::Value RemoveEmptyOrNilArray(const json::Value& v);

// RemoveEmptyOrNilArray with the verdict kept apart from the value, so that a condition which is
// legitimately the marker's text is never taken for the marker.
struct CleanedCondition {
  bool matches_nothing = false;  // the whole value stands for the marker
  json::Value value;             // the cleaned value when matches_nothing is false
};
[[nodiscard]] CleanedCondition CleanCondition(const json::Value& v);

// The field name a filter key addresses: "id" -> "_id", "tableId" -> "table._id".
[[nodiscard]] std::string RenameIDKey(std::string_view key);

}  // namespace rowlark::service::stores::mongodb

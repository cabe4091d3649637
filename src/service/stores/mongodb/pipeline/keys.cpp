/*
 * Rewrites JSON values between the two id spellings and prunes filter conditions by recursion. The
 * converters edit a value in place through one shared helper, while the cleaner builds a new value
 * and passes a matches-nothing verdict up to the enclosing level. There an object drops the member
 * that carried the verdict, and a list puts the marker text in its place.
 */
#include "service/stores/mongodb/pipeline/keys.h"

#include <utility>

namespace rowlark::service::stores::mongodb {
namespace {

// Children are converted before the object's own key moves, so the moved value is already done:
// {"id": {"id": 1}} becomes {"_id": {"_id": 1}}. Changing keys only after the loop also keeps its
// iterators valid.
void RenameKeyDeep(json::Value& v, const char* from, const char* to) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) RenameKeyDeep(member, from, to);
    auto it = v.find(from);
    if (it != v.end()) {
      json::Value moved = std::move(*it);
      v.erase(it);
      v[to] = std::move(moved);
    }
  } else if (v.is_array()) {
    for (auto& element : v) RenameKeyDeep(element, from, to);
  }
}

bool IsEmptyList(const json::Value& v) { return v.is_array() && v.empty(); }

// {"$nin": []} excludes nothing. Cleaning would leave {} in its place, which matches only fields
// equal to an empty object, so the condition is dropped instead.
bool IsEmptyNin(const json::Value& v) {
  return v.is_object() && v.size() == 1 && v.contains("$nin") && IsEmptyList(v["$nin"]);
}

}  // namespace

void ConvertKeyID(json::Value& v) { RenameKeyDeep(v, "id", "_id"); }

void ConvertKeyUnderlineID(json::Value& v) { RenameKeyDeep(v, "_id", "id"); }

std::string RenameIDKey(std::string_view key) {
  if (key == "id") return "_id";
  if (key.ends_with("Id")) {
    std::string out(key.substr(0, key.size() - 2));
    out += "._id";
    return out;
  }
  return std::string(key);
}

CleanedCondition CleanCondition(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, member] : v.items()) {
      if (key == "$in") {
        // One empty "$in" decides the whole object, so its remaining members are not looked at.
        if (member.is_null() || IsEmptyList(member)) return {true, json::Value()};
        out[key] = member;
        continue;
      }
      if (IsEmptyNin(member)) continue;
      CleanedCondition cleaned = CleanCondition(member);
      if (cleaned.matches_nothing) continue;
      // An emptied "$or" goes, since the server rejects an empty one, but {"tags": []} stays: it
      // compares a field with an empty list.
      if (IsEmptyList(cleaned.value) && key.starts_with('$')) continue;
      out[RenameIDKey(key)] = std::move(cleaned.value);
    }
    return {false, std::move(out)};
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : v) {
      CleanedCondition cleaned = CleanCondition(element);
      if (cleaned.matches_nothing) {
        out.push_back(std::string(kDropBadValueEmptyArray));
      } else if (!(cleaned.value.is_object() && cleaned.value.empty())) {
        out.push_back(std::move(cleaned.value));
      }
    }
    return {false, std::move(out)};
  }
  return {false, v};
}

json::Value RemoveEmptyOrNilArray(const json::Value& v) {
  CleanedCondition cleaned = CleanCondition(v);
  if (cleaned.matches_nothing) return std::string(kDropBadValueEmptyArray);
  return std::move(cleaned.value);
}

}  // namespace rowlark::service::stores::mongodb

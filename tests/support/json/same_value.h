// Equality of JSON values as the readers must give them: the same types and members, numbers equal
// bit for bit (so a negative zero is not a zero). nlohmann's == calls -0 and 0 equal.
#pragma once

#include <bit>
#include <cstdint>

#include "service/util/json/json.h"

namespace rowlark::testing {

inline bool SameValue(const service::json::Value& a, const service::json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameValue(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace rowlark::testing

// Equality of JSON values as the readers must give them: the same types and members, numbers equal
// bit for bit (so a negative zero is not a zero). nlohmann's == calls -0 and 0 equal.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "service/util/json/json.h"

namespace rowlark::testing {

// Without recursion: the readers take documents nested ten thousand deep.
inline bool SameValue(const service::json::Value& a, const service::json::Value& b) {
  std::vector<std::pair<const service::json::Value*, const service::json::Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->type() != y->type()) return false;
    if (x->is_number_float()) {
      if (std::bit_cast<uint64_t>(x->get<double>()) != std::bit_cast<uint64_t>(y->get<double>())) return false;
    } else if (x->is_object()) {
      if (x->size() != y->size()) return false;
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        pending.emplace_back(&*i, &*j);
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

}  // namespace rowlark::testing

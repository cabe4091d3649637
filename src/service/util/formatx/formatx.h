// Value helpers for generic JSON documents. Pure functions; thread-safe.
#pragma once

#include "service/util/json/json.h"

namespace rowlark::service::formatx {

// A copy of `v` sharing nothing with it: objects and lists are copied at every depth, any other
// value as it is. Callers that change a copy (renaming keys, adding stages) leave the original
// untouched.
[[nodiscard]] json::Value DeepCopy(const json::Value& v);

}  // namespace rowlark::service::formatx

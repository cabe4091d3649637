#include "service/util/formatx/formatx.h"

namespace rowlark::service::formatx {

// json::Value owns its members by value, so its copy is already deep.
json::Value DeepCopy(const json::Value& v) { return v; }

}  // namespace rowlark::service::formatx

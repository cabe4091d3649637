// The query-options stage builder. Input: a JSON text; when it reads as an object it is built
// both ways and the stages must write as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "service/stores/mongodb/pipeline/keys.h"
#include "service/stores/mongodb/pipeline/stages.h"
#include "service/util/json/json.h"

namespace json = rowlark::service::json;
namespace mongodb = rowlark::service::stores::mongodb;

namespace {

void MustWrite(const json::Value& v) {
  if (!json::Marshal(v)) {
    std::fprintf(stderr, "pipeline_fuzz: built stages do not write\n");
    std::abort();
  }
}

void Build(const json::Value& options, bool limit_first) {
  json::Value copy = options;
  auto plan = limit_first ? mongodb::BuildFindFilterLimitOld(copy) : mongodb::BuildFindFilterOld(copy);
  if (!plan) return;
  MustWrite(plan->stages);
  if (plan->count_stages) MustWrite(mongodb::CountStages(*plan->count_stages));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  MustWrite(mongodb::RemoveEmptyOrNilArray(*v));
  if (!v->is_object()) return 0;
  Build(*v, false);
  Build(*v, true);
  return 0;
}

/*
 * Turns an options record into the JSON object the stage builders read, writing a key only for a
 * member that is set.
 */
#include "service/stores/mongodb/pipeline/query_option.h"

namespace rowlark::service::stores::mongodb {
namespace {

// Presence decides, not the value: Limit = 0 or WithCount = false is still written, while an unset
// member leaves no key.
template <typename T>
void Put(json::Value& out, const char* key, const std::optional<T>& member) {
  if (member) out[key] = *member;
}

}  // namespace

json::Value QueryOption::ToValue() const {
  json::Value out = json::Value::object();
  Put(out, "limit", Limit);
  Put(out, "skip", Skip);
  Put(out, "sort", Sort);
  Put(out, "filter", Filter);
  Put(out, "withCount", WithCount);
  Put(out, "withoutBody", WithoutBody);
  Put(out, "project", Project);
  Put(out, "groupFields", GroupFields);
  Put(out, "groupBy", GroupBy);
  Put(out, "hasForeignKey", HasForeignKey);
  Put(out, "queryLookupList", QueryLookupList);
  Put(out, "sortFirst", SortFirst);
  Put(out, "pipeline", Pipeline);
  Put(out, "group", Group);
  return out;
}

}  // namespace rowlark::service::stores::mongodb

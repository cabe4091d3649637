/*
 * Turns an options object into a stage plan and runs it as aggregations through the shared client,
 * next to thin single-collection calls on that client. The two find entry points differ only in
 * their plan builder; both hand the plan to Run, which counts through FindCount and fetches
 * through FindPipeline. A failed step ends the call, and its error is passed up unchanged.
 */
#include "service/stores/mongodb/pipeline/pipeline.h"

#include <utility>

namespace rowlark::service::stores::mongodb {
namespace {

json::Value IDFilter(std::string_view id) { return json::Value{{"_id", std::string(id)}}; }

json::Value SetFields(const json::Value& fields) { return json::Value{{"$set", fields}}; }

// The list is emptied first, so a failed query leaves no documents from an earlier call. Count and
// documents come from separate aggregations, so writes made between them can make the two
// disagree.
Result<int64_t> Run(const Context& ctx, const Collection& coll, std::vector<json::Value>& result,
                    const FindPlan& plan) {
  result.clear();
  int64_t count = 0;
  if (plan.count_stages) {
    auto counted = FindCount(ctx, coll, *plan.count_stages);
    if (!counted) return std::unexpected(counted.error());
    count = *counted;
  }
  // A count-only plan ends here with result empty. Without count_stages the 0 means "not counted",
  // not "no matches".
  if (!plan.with_body) return count;
  if (auto found = FindPipeline(ctx, coll, result, plan.stages); !found) {
    return std::unexpected(found.error());
  }
  return count;
}

}  // namespace

Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll,
                              std::vector<json::Value>& result, json::Value& options) {
  auto plan = BuildFindFilterOld(options);
  // This return comes before Run, so result still holds what the caller passed in.
  if (!plan) return std::unexpected(plan.error());
  return Run(ctx, coll, result, *plan);
}

Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll,
                                   std::vector<json::Value>& result, json::Value& options) {
  auto plan = BuildFindFilterLimitOld(options);
  if (!plan) return std::unexpected(plan.error());
  return Run(ctx, coll, result, *plan);
}

Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<json::Value>& result,
                    const json::Value& stages) {
  auto documents =
      coll.client->Aggregate(ctx, coll.database, coll.name, stages, {.allowDiskUse = true});
  if (!documents) return std::unexpected(documents.error());
  for (auto& document : *documents) ConvertKeyUnderlineID(document);
  // Assigned only after success and renaming, so a failed aggregation leaves result untouched.
  result = std::move(*documents);
  return {};
}

Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const json::Value& stages) {
  auto documents = coll.client->Aggregate(ctx, coll.database, coll.name, CountStages(stages),
                                          {.allowDiskUse = true});
  if (!documents) return std::unexpected(documents.error());
  for (const auto& document : *documents) {
    auto count = document.find("count");
    if (count != document.end() && count->is_number()) return count->get<int64_t>();
  }
  // An aggregation that yields no document with a numeric "count" ends up here and is reported as
  // 0, not as an error.
  return 0;
}

Status FindByID(const Context& ctx, const Collection& coll, json::Value& result,
                std::string_view id) {
  auto document = coll.client->FindByID(ctx, coll.database, coll.name, id);
  if (!document) return std::unexpected(document.error());
  result = std::move(*document);
  return {};
}

Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, json::Value document) {
  // The parameter is a by-value copy, so the renaming does not reach the caller's object.
  ConvertKeyID(document);
  return coll.client->InsertOne(ctx, coll.database, coll.name, document);
}

Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, std::string_view id,
                                const json::Value& fields) {
  // The default options keep upsert false, so an id that matches nothing inserts nothing.
  return coll.client->UpdateOne(ctx, coll.database, coll.name, IDFilter(id), SetFields(fields));
}

Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, std::string_view id) {
  return coll.client->DeleteOne(ctx, coll.database, coll.name, IDFilter(id));
}

Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll,
                                const json::Value& condition) {
  // The condition goes out as given, without CleanCondition; {} matches every document and so
  // deletes them all.
  return coll.client->DeleteMany(ctx, coll.database, coll.name, condition);
}

Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll,
                               const json::Value& fields) {
  return coll.client->UpdateMany(ctx, coll.database, coll.name, json::Value::object(),
                                 SetFields(fields));
}

}  // namespace rowlark::service::stores::mongodb

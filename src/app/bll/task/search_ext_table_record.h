// The worksheet query task: the handler of "searchExTableRecord" jobs. From the converted task
// settings it describes the worksheet's columns (definition read through the Redis cache backed
// by MongoDB), normalises and rewrites the record query, fetches the records from the platform's
// table service and shapes the result. Each call works on its own job's values; the clients it
// is given are shared and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "app/bll/timephrase/timephrase.h"
#include "app/model/entity/entity.h"
#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"

namespace rowlark::app::bll {

namespace json = service::json;
using service::Context;

// The values of "selectType" the task knows: "newest" returns the first record, "custom" all of
// them under "data". The empty text returns all records too; so does any other value, unnoticed.
inline constexpr std::string_view kSelectTypeNewest = "newest";
inline constexpr std::string_view kSelectTypeCustom = "custom";

// What the task needs from the rest of the service.
struct TaskDeps {
  service::stores::redisdb::Client* redis = nullptr;
  service::stores::mongodb::Client* mongo = nullptr;
  service::api::Client* api = nullptr;
};

// The task's steps in the order the task runs them; the preview tool calls the same ones.

// Step 1: the converted settings decoded into their record; the codec's error unchanged.
[[nodiscard]] Result<model::entity::ExtFlowSettings> DecodeSettings(const json::Value& settings);

// Step 2: the headers of the records request.
service::api::Headers HeaderMap(const std::string& projectId);

// The definition of worksheet `id` through the cache (an absent one is an empty object).
[[nodiscard]] Result<json::Value> ReadTableDefinition(const Context& ctx,
                                                      service::stores::redisdb::Client& redisClient,
                                                      service::stores::mongodb::Client& mongoClient,
                                                      std::string_view projectName, std::string_view id);

// The column map of worksheet `id` of project `projectName`. A definition that does not exist
// gives an empty map; a failed read returns its error unchanged.
[[nodiscard]] Result<model::entity::ExcelColNameTypeExtMap> getTableSchemaColsNameMap(
    const Context& ctx, service::stores::redisdb::Client& redisClient,
    service::stores::mongodb::Client& mongoClient, std::string_view projectName, std::string_view id);

// The column map of one worksheet definition (the part of getTableSchemaColsNameMap after the
// read); `readRelated` reads a related worksheet's definition by id.
using RelatedReader = std::function<Status(std::string_view id, model::entity::Table& out)>;
[[nodiscard]] model::entity::ExcelColNameTypeExtMap ColumnsOfDefinition(const json::Value& definition,
                                                                        const RelatedReader& readRelated);
// Related worksheets read through the cache, as getTableSchemaColsNameMap reads them.
RelatedReader RelatedFromCache(const Context& ctx, service::stores::redisdb::Client& redisClient,
                               service::stores::mongodb::Client& mongoClient, std::string_view projectName);

// "@#$" written for "$" anywhere in the query (names and values alike) becomes "$".
[[nodiscard]] Result<json::Value> NormaliseEscapes(const json::Value& query);

// What PrepareQuery did, for a caller that shows it: the query after each of its steps, and every
// time phrase with its outcome.
struct QuerySteps {
  json::Value escaped;    // after "@#$"
  json::Value rewritten;  // after the time phrases
  PhraseObserver phrases;
};

// Step 4: the query after "@#$" and the time phrases of its filter, at `timeNow` (taken once for
// the job), then step 5's projection.
[[nodiscard]] Result<json::Value> PrepareQuery(const json::Value& settingsQuery,
                                               const model::entity::ExcelColNameTypeExtMap& columns,
                                               const service::util::timex::Time& timeNow,
                                               std::string_view processId,
                                               QuerySteps* steps = nullptr);

// The projection: every column key mapped to 1, replacing the query's "project" (none without columns).
void AddProjection(json::Value& query, const model::entity::ExcelColNameTypeExtMap& columns);

// Step 5: the records of the prepared query, relation values replaced.
[[nodiscard]] Result<json::Value> QueryRecords(const Context& ctx, service::api::Client& api,
                                               service::api::Headers headerMap,
                                               const std::string& tableName, const json::Value& query,
                                               const model::entity::ExcelColNameTypeExtMap& columns);

// The task's result from the records: the first record, or {"data": records}.
[[nodiscard]] json::Value ShapeResult(json::Value records, const model::entity::ExtFlowSettings& settings,
                                      std::string_view processId);

// Replaces relation values in the records by their display values.
void ReplaceRelationValues(json::Value& records, const model::entity::ExcelColNameTypeExtMap& columns);

// The whole task for one job.
[[nodiscard]] Result<json::Value> SearchExTableRecord(const Context& ctx, const TaskDeps& deps,
                                                      const std::string& projectId,
                                                      const json::Value& settings,
                                                      std::string_view processId);

}  // namespace rowlark::app::bll

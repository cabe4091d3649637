// The worksheet query task: the stages of "searchExTableRecord" jobs. After the settings' template
// variables it decodes the settings, describes the worksheet's columns (definition read through
// the Redis cache backed by MongoDB), normalises and rewrites the record query, fetches the records
// from the platform's table service and shapes the result. Each job works on its own state; the
// clients it is given are shared and safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/bll/timephrase/timephrase.h"
#include "app/model/entity/entity.h"
#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/job/flow.h"
#include "service/flow/js/engine.h"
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
  // The definition cache.
  service::stores::redisdb::Client* redis = nullptr;
  service::stores::mongodb::Client* mongo = nullptr;
  // The platform's REST services: system variables and records for the templates, the records.
  service::api::Client* api = nullptr;
  // Evaluates the settings strings.
  service::flow::js::Engine* engine = nullptr;
  // A worksheet definition given directly (a dry run's file) instead of the cache; related
  // worksheets are then not read.
  const json::Value* worksheet = nullptr;
};

// One "searchExTableRecord" job's state, stage by stage.
struct TaskState : service::flow::JobState {
  TaskState(const service::flow::Job& job, service::flow::JobClient* client,
            const service::flow::JobOptions& options, const TaskDeps& theDeps)
      : JobState(job, client, options), deps(theDeps) {}

  TaskDeps deps;
  model::entity::ExtFlowSettings settings;        // "settings"
  json::Value definition;                         // "columns": the worksheet's definition
  model::entity::ExcelColNameTypeExtMap columns;  // "columns"
  json::Value query;                              // from "escapes" on: the records query
  service::util::timex::Time timeNow;             // "time_phrases": the job's one instant
  size_t records = 0;                             // "request": how many came back
};

// The task's own stages (each a function of the job's state and its environment).
inline constexpr std::string_view kStageSettings = "settings";
inline constexpr std::string_view kStageColumns = "columns";
inline constexpr std::string_view kStageEscapes = "escapes";
inline constexpr std::string_view kStageTimePhrases = "time_phrases";
inline constexpr std::string_view kStageProjection = "projection";
inline constexpr std::string_view kStageRequest = "request";

// "templates": the settings' template variables filled (through `deps.api` and `deps.engine`).
Status FillTemplates(TaskState& state, const service::flow::JobEnv& env);
// "settings": the converted settings decoded into their record.
Status DecodeTaskSettings(TaskState& state, const service::flow::JobEnv& env);
// "columns": the worksheet's definition and its column map.
Status MapColumns(TaskState& state, const service::flow::JobEnv& env);
// "escapes": the settings' query with "@#$" written as "$".
Status Unescape(TaskState& state, const service::flow::JobEnv& env);
// "time_phrases": the query's time conditions resolved at the job's one reading of its clock.
Status ResolveTimePhrases(TaskState& state, const service::flow::JobEnv& env);
// "projection": the query's "project" from the columns.
Status Project(TaskState& state, const service::flow::JobEnv& env);
// "request": the records of the query fetched and shaped into the task's result.
Status RequestRecords(TaskState& state, const service::flow::JobEnv& env);

// A "searchExTableRecord" job, in the order it runs: the worker runs all of it, the preview the
// same list up to the request. A stage added here is in both.
inline constexpr service::flow::Stage<TaskState> kStages[] = {
    {service::flow::kStageHeaders, &service::flow::Common<TaskState, service::flow::ReadHeaders>},
    {service::flow::kStageVariables, &service::flow::Common<TaskState, service::flow::ReadVariables>},
    {service::flow::kStageConfig, &service::flow::Common<TaskState, service::flow::ReadConfig>},
    {service::flow::kStageTemplates, &FillTemplates},
    {kStageSettings, &DecodeTaskSettings},
    {kStageColumns, &MapColumns},
    {kStageEscapes, &Unescape},
    {kStageTimePhrases, &ResolveTimePhrases},
    {kStageProjection, &Project},
    {kStageRequest, &RequestRecords},
    {service::flow::kStageAnswer, &service::flow::Common<TaskState, service::flow::Answer>},
};

// The helpers the stages are made of.

// The converted settings decoded into their record; the codec's error unchanged.
[[nodiscard]] Result<model::entity::ExtFlowSettings> DecodeSettings(const json::Value& settings);

// The headers of the records request.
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

// The projection: every column key mapped to 1, replacing the query's "project" (none without columns).
void AddProjection(json::Value& query, const model::entity::ExcelColNameTypeExtMap& columns);

// The records of the prepared query, relation values replaced; the query is shown on the job's
// debug lines first.
[[nodiscard]] Result<json::Value> QueryRecords(const service::flow::JobEnv& env, service::api::Client& api,
                                               service::api::Headers headerMap,
                                               const std::string& tableName, const json::Value& query,
                                               const model::entity::ExcelColNameTypeExtMap& columns);

// The task's result from the records: the first record, or {"data": records}.
[[nodiscard]] json::Value ShapeResult(json::Value records, const model::entity::ExtFlowSettings& settings,
                                      std::string_view processId);

// Replaces relation values in the records by their display values.
void ReplaceRelationValues(json::Value& records, const model::entity::ExcelColNameTypeExtMap& columns);

// One job run to its end by the worker: the whole stage list in the worker's environment.
void RunSearchJob(const Context& ctx, service::flow::JobClient& client, const service::flow::Job& job,
                  const TaskDeps& deps, const service::flow::JobOptions& options);

}  // namespace rowlark::app::bll

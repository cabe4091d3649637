/*
 * Carries out the worksheet query job as a series of stages that share one TaskState. The settings
 * are decoded, the worksheet's definition becomes a column map, and the query is unescaped, has
 * its time phrases rewritten and gains a projection. The request then goes to the table service,
 * and the records that come back are flattened and shaped into the job's result. Each stage reads
 * what earlier ones stored in the state, so their order matters. RunSearchJob builds the state and
 * hands it with the stages to the job runner.
 */
#include "app/bll/task/search_ext_table_record.h"

#include <cstdio>
#include <iostream>
#include <map>

#include "app/bll/timephrase/timephrase.h"
#include "service/flow/template/variable.h"
#include "service/stores/cache/table/table.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace rowlark::app::bll {
namespace {

namespace logger = service::logger;
using model::entity::ExcelColNameTypeExt;
using model::entity::ExcelColNameTypeExtMap;

// Both strings are copied into the column by ColumnsOfDefinition. The map key is the relateTo
// spelling used in the definition, so "Department" gives RelateTo "dept" and RelateName "name".
struct BuiltInKind {
  const char* relateTo;    // becomes RelateTo
  const char* relateName;  // becomes RelateName
};

// Columns related to one of the platform's own collections.
const std::map<std::string, BuiltInKind, std::less<>>& BuiltInKinds() {
  // Built on first use and constant afterwards, so handler threads can share it without a lock.
  static const std::map<std::string, BuiltInKind, std::less<>> kinds = {
      {"Node", {"node", "name"}},   {"Model", {"model", "name"}}, {"User", {"user", "name"}},
      {"Department", {"dept", "name"}}, {"Role", {"role", "name"}},
  };
  return kinds;
}

// Returns a pointer into `obj`, or null when the key is absent or holds something other than a
// string. The pointer is good only while `obj` lives and is not changed.
const std::string* StringMember(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The type must match exactly. Callers ask for arrays, objects and booleans; numbers have several
// value types, so one lookup would not cover them.
const json::Value* Member(const json::Value& obj, std::string_view key, json::Value::value_t type) {
  auto it = obj.find(key);
  return it != obj.end() && it->type() == type ? &*it : nullptr;
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of non-ASCII text can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first (or, with `last`, the last) string "key" among the objects of a relate's "fields".
const std::string* FieldKey(const json::Value& fields, bool last) {
  const std::string* found = nullptr;
  // Entries that are not objects or have no string "key" are passed over. With the keys a and b in
  // that order, `last` gives b and otherwise a is returned.
  for (const auto& f : fields) {
    if (!f.is_object()) continue;
    if (const std::string* key = StringMember(f, "key")) {
      found = key;
      if (!last) break;
    }
  }
  return found;
}

// Fills the relation part of a column from a "relate" object. RelateField comes from the last
// field key, and only when there is an id; RelateName comes from "relateName" or else from the
// first field key. With the fields a and b and no relateName, RelateField is b and RelateName is
// a.
void DescribeRelation(const json::Value& relate, ExcelColNameTypeExt& col, const RelatedReader& readRelated) {
  const json::Value* fields = Member(relate, "fields", json::Value::value_t::array);
  if (const std::string* id = StringMember(relate, "id")) {
    model::entity::Table related;
    // A related worksheet that cannot be read does not fail the column: the error is logged and
    // the name stored in the relation itself stands in. Without that name, RelateTo and FieldType
    // stay as they were.
    if (auto st = readRelated(*id, related); !st) {
      logger::Errorf("获取工作表({})缓存失败:{}", *id, st.error().Message());
      if (const std::string* name = StringMember(relate, "name")) {
        col.RelateTo = "ext_" + *name;
        col.FieldType = *name;
      }
    } else {
      col.RelateTo = "ext_" + related.Name;
      col.FieldType = related.Name;
    }
    if (fields != nullptr) {
      if (const std::string* key = FieldKey(*fields, /*last=*/true)) col.RelateField = *key;
    }
  }
  if (const std::string* relate_name = StringMember(relate, "relateName")) {
    col.RelateName = *relate_name;
  } else if (fields != nullptr) {
    if (const std::string* key = FieldKey(*fields, /*last=*/false)) col.RelateName = *key;
  }
}

}  // namespace

// Maps each usable property under schema.properties to a column, keyed by the property's "key"
// member, while the property's own name becomes Name. A property "Age" with key "f1" and type
// "number" ends up as columns["f1"] with Name "Age". A definition without the expected objects
// gives an empty map, not an error.
ExcelColNameTypeExtMap ColumnsOfDefinition(const json::Value& definition, const RelatedReader& readRelated) {
  ExcelColNameTypeExtMap columns;
  if (!definition.is_object()) return columns;
  const json::Value* schema = Member(definition, "schema", json::Value::value_t::object);
  if (schema == nullptr) return columns;
  const json::Value* properties = Member(*schema, "properties", json::Value::value_t::object);
  if (properties == nullptr) return columns;

  for (auto it = properties->begin(); it != properties->end(); ++it) {
    const json::Value& prop = it.value();
    if (!prop.is_object()) continue;
    const std::string* type = StringMember(prop, "type");
    const std::string* key = StringMember(prop, "key");
    // Both members are required: the type selects the branch below and the key is the map key.
    // Other properties are left out, and so are missing from the projection too.
    if (type == nullptr || key == nullptr) continue;

    ExcelColNameTypeExt col;
    col.Name = it.key();
    col.DataType = *type;
    if (const json::Value* need = Member(prop, "need", json::Value::value_t::boolean)) col.Required = need->get<bool>();

    if (col.DataType == "number") {
      if (const std::string* db_type = StringMember(prop, "dbType")) col.DbType = *db_type;
    } else if (col.DataType == "string") {
      if (const std::string* format = StringMember(prop, "format")) {
        col.Format = *format;
        if (*format == "custom") {
          if (const std::string* layout = StringMember(prop, "layout")) col.Layout = *layout;
        }
      }
    } else if (col.DataType == "object") {
      // The three sources exclude each other in this order: relateTo, then a relate object, then
      // fieldType. A property that has both relateTo and relate never reads the related worksheet.
      if (const std::string* relate_to = StringMember(prop, "relateTo")) {
        auto kind = BuiltInKinds().find(*relate_to);
        // An unknown relateTo leaves both relation strings empty, while FieldType still gets its
        // lower-case form. "Department" gives RelateTo "dept" but FieldType "department".
        col.RelateTo = kind != BuiltInKinds().end() ? kind->second.relateTo : "";
        col.RelateName = kind != BuiltInKinds().end() ? kind->second.relateName : "";
        col.FieldType = Lower(*relate_to);
      } else if (const json::Value* relate = Member(prop, "relate", json::Value::value_t::object)) {
        DescribeRelation(*relate, col, readRelated);
      } else if (const std::string* field_type = StringMember(prop, "fieldType")) {
        col.SpecialObj = *field_type;
      }
    }
    if (const json::Value* unique = Member(prop, "unique", json::Value::value_t::boolean); unique && unique->get<bool>()) {
      col.Unique = true;
    }
    col.IsForeign = true;
    // If two properties carry the same key, the one visited later replaces the earlier.
    columns[*key] = std::move(col);
  }
  return columns;
}

// Get fills `definition` in place; it starts as an empty object, not as null. Both the job's own
// worksheet and related ones are read through here.
Result<json::Value> ReadTableDefinition(const Context& ctx, service::stores::redisdb::Client& redisClient,
                                        service::stores::mongodb::Client& mongoClient, std::string_view projectName,
                                        std::string_view id) {
  json::Value definition = json::Value::object();
  if (auto st = service::stores::cache::table::Get(ctx, redisClient, mongoClient, projectName, id, definition); !st) {
    return std::unexpected(st.error());
  }
  return definition;
}

// The returned reader holds references to the context and the clients and a view of the project
// name. It must not outlive any of them, so use it within the call that made it.
RelatedReader RelatedFromCache(const Context& ctx, service::stores::redisdb::Client& redisClient,
                               service::stores::mongodb::Client& mongoClient, std::string_view projectName) {
  return [&ctx, &redisClient, &mongoClient, projectName](std::string_view related_id,
                                                         model::entity::Table& out) -> Status {
    auto related = ReadTableDefinition(ctx, redisClient, mongoClient, projectName, related_id);
    if (!related) return std::unexpected(related.error());
    return model::entity::Decode(*related, out);
  };
}

// Reads and maps in one call, as MapColumns does for a cached worksheet, but reports no related
// reads to an observer. A failed read of the worksheet itself is an error; a failed read of a
// related one only affects its column.
Result<ExcelColNameTypeExtMap> getTableSchemaColsNameMap(const Context& ctx, service::stores::redisdb::Client& redisClient,
                                                         service::stores::mongodb::Client& mongoClient,
                                                         std::string_view projectName, std::string_view id) {
  auto definition = ReadTableDefinition(ctx, redisClient, mongoClient, projectName, id);
  if (!definition) return std::unexpected(definition.error());
  return ColumnsOfDefinition(*definition, RelatedFromCache(ctx, redisClient, mongoClient, projectName));
}

// Turns the escape "@#$" back into "$" by editing the query's serialised text and parsing it
// again, so member names and string values at any depth are covered. {"@#$gte": 5} becomes
// {"$gte": 5}. The argument itself is not changed.
Result<json::Value> NormaliseEscapes(const json::Value& query) {
  auto text = json::Marshal(query);
  if (!text) {
    logger::Errorf("流程中序列化过滤参数失败:{}", text.error().Message());
    return std::unexpected(text.error());
  }
  std::string replaced;
  replaced.reserve(text->size());
  for (size_t i = 0; i < text->size();) {
    // Near the end of the text, compare looks at the fewer characters left and finds no match, so
    // it cannot run past the end. Replaced text is not scanned again: "@#@#$$" becomes "@#$$", not
    // "$".
    if (text->compare(i, 3, "@#$") == 0) {
      replaced.push_back('$');
      i += 3;
    } else {
      replaced.push_back((*text)[i++]);
    }
  }
  auto decoded = json::Unmarshal(replaced);
  if (!decoded) {
    logger::Errorf("流程中解序列化过滤参数失败:{}", decoded.error().Message());
    return std::unexpected(decoded.error());
  }
  // A query that is absent decodes to null; the task goes on with an empty one.
  if (decoded->is_null()) return json::Value::object();
  return decoded;
}

// Flattens related objects in each record to one member, in place. Only values that are objects
// directly under a record's key are touched; arrays of objects stay as they are, and so do keys
// without a column.
void ReplaceRelationValues(json::Value& records, const ExcelColNameTypeExtMap& columns) {
  if (!records.is_array()) return;
  for (auto& record : records) {
    if (!record.is_object()) continue;
    for (auto it = record.begin(); it != record.end(); ++it) {
      json::Value& val = it.value();
      if (!val.is_object()) continue;
      auto col = columns.find(it.key());
      if (col == columns.end()) continue;
      if (!col->second.RelateField.empty()) {
        // The member is copied out first because it lives inside the value being overwritten. If
        // RelateField is set but the object lacks that member, the object stays whole; "name" is
        // not tried instead.
        if (auto m = val.find(col->second.RelateField); m != val.end()) val = json::Value(*m);
      } else if (!col->second.RelateTo.empty()) {
        // For a column with RelateTo but no RelateField, {"id": "7", "name": "Ops"} becomes "Ops".
        if (auto m = val.find("name"); m != val.end()) val = json::Value(*m);
      }
    }
  }
}

Result<model::entity::ExtFlowSettings> DecodeSettings(const json::Value& settings_value) {
  model::entity::ExtFlowSettings settings;
  if (auto st = model::entity::Decode(settings_value, settings); !st) return std::unexpected(st.error());
  return settings;
}

service::api::Headers HeaderMap(const std::string& projectId) { return {{"x-request-project", projectId}}; }

// Limits the reply to the known columns: keys f1 and f2 give "project": {"f1": 1, "f2": 1},
// replacing any "project" already in the query. With no columns the query is left alone, since an
// empty projection would name nothing to return.
void AddProjection(json::Value& query, const ExcelColNameTypeExtMap& columns) {
  if (columns.empty()) return;
  json::Value projectMap = json::Value::object();
  for (const auto& [key, col] : columns) projectMap[key] = 1;
  query["project"] = std::move(projectMap);
}

// Sends the query and returns the records as an array with their relations already flattened.
// Failures are logged here and also returned, so callers need not log them again.
Result<json::Value> QueryRecords(const service::flow::JobEnv& env, service::api::Client& api,
                                 service::api::Headers headerMap, const std::string& tableName,
                                 const json::Value& query, const ExcelColNameTypeExtMap& columns) {
  {
    // The inner scope frees the text before the request starts. If Marshal fails, dump supplies
    // the text, so the debug line is still written.
    auto text = json::Marshal(query);
    service::flow::DebugLine(env, {"queryMap:", text ? *text : query.dump()});
  }

  auto reply = api.FindExtQuery(env.ctx, headerMap, tableName, query);
  if (!reply) {
    logger::Errorf("查询工作表记录失败:{}", reply.error().Message());
    return std::unexpected(reply.error());
  }
  json::Value result = service::api::ListOf(std::move(*reply));
  // RequestRecords counts the elements and ShapeResult takes the first one, so anything but an
  // array has to stop here.
  if (!result.is_array()) {
    Error err("the table service's reply is not a list of records", service::errors::Code::kInvalidArgument);
    logger::Errorf("查询工作表记录失败:{}", err.Message());
    return std::unexpected(err);
  }
  ReplaceRelationValues(result, columns);
  return result;
}

// Expects an array. For a single or newest selection the result is the first record itself;
// otherwise the whole list goes under "data". Two records r0 and r1 give r0 in the first case and
// {"data": [r0, r1]} in the second.
json::Value ShapeResult(json::Value result, const model::entity::ExtFlowSettings& settings,
                        std::string_view processId) {
  if (settings.SelectOne || settings.SelectTyp == kSelectTypeNewest) {
    // Only the single selection treats an empty list specially; a list selection returns {"data":
    // []}.
    if (result.empty()) {
      // Nothing matched: the job completes without the result variable instead of failing, since
      // an empty search is an answer, not a fault worth retries and an incident.
      logger::Warnf("工作表({})没有符合条件的记录, 流程({})不写入结果", settings.Table.Name, processId);
      return json::Value::object();
    }
    // Takes the first record as received; nothing here sorts, so "newest" depends on the order of
    // the reply.
    return result.front();
  }
  return json::Value{{"data", std::move(result)}};
}

namespace {
using service::flow::JobEnv;
using service::flow::TaskStep;
}  // namespace

Status FillTemplates(TaskState& state, const JobEnv& env) {
  return service::flow::FillSettings(
      state, env,
      [&](const Context& ctx, const json::Value& variables, json::Value settings) -> Result<json::Value> {
        // Checked inside the callback, so a run without an engine or API client fails only if the
        // settings actually come to be converted.
        if (state.deps.engine == nullptr || state.deps.api == nullptr) return Fail("no ECMAScript engine");
        return service::flow::ConvertVariable(ctx, *state.deps.api, *state.deps.engine, variables,
                                              state.input.projectId, std::move(settings),
                                              env.time, env.observer);
      });
}

// Later stages take the table's id and name, the query and the selection from state.settings, so
// this has to run before them.
Status DecodeTaskSettings(TaskState& state, const JobEnv&) {
  return TaskStep([&]() -> Status {
    auto settings = DecodeSettings(state.input.settings);
    if (!settings) return std::unexpected(settings.error());
    state.settings = std::move(*settings);
    return {};
  });
}

// Stores the worksheet's definition and the columns derived from it. The definition comes from
// deps.worksheet when that is set; otherwise redis and mongo are dereferenced and must not be
// null.
Status MapColumns(TaskState& state, const JobEnv& env) {
  return TaskStep([&]() -> Status {
    const TaskDeps& deps = state.deps;
    const std::string& project = state.input.projectId;
    RelatedReader readRelated;
    if (deps.worksheet != nullptr) {
      state.definition = *deps.worksheet;
      readRelated = [](std::string_view, model::entity::Table&) -> Status {
        // The failure is deliberate and harmless to the stage: DescribeRelation logs it and falls
        // back to the name in the relation.
        return Fail("related worksheets are not read from a definition file");
      };
    } else {
      auto definition = ReadTableDefinition(env.ctx, *deps.redis, *deps.mongo, project, state.settings.Table.ID);
      if (!definition) {
        logger::Errorf("流程中解析工作表字段失败:{}", definition.error().Message());
        return std::unexpected(definition.error());
      }
      state.definition = std::move(*definition);
      readRelated = RelatedFromCache(env.ctx, *deps.redis, *deps.mongo, project);
    }
    // Wraps the chosen reader so that each related read, successful or not, is reported to the
    // observer before the column is filled.
    state.columns = ColumnsOfDefinition(state.definition, [&](std::string_view id, model::entity::Table& out) {
      Status read = readRelated(id, out);
      env.Watch().RelatedRead(id, read, out.Name);
      return read;
    });
    return {};
  });
}

// Writes the unescaped copy to state.query and leaves state.settings.Query as decoded; the stages
// after it work on the copy.
Status Unescape(TaskState& state, const JobEnv&) {
  return TaskStep([&]() -> Status {
    auto query = NormaliseEscapes(state.settings.Query);
    if (!query) return std::unexpected(query.error());
    state.query = std::move(*query);
    return {};
  });
}

Status ResolveTimePhrases(TaskState& state, const JobEnv& env) {
  return TaskStep([&]() -> Status {
    // One reading of the time is kept in the state and used for the whole query, so all its
    // phrases are resolved against the same moment. Needs the columns from MapColumns and the
    // query from Unescape.
    state.timeNow = env.time.now;
    RewriteTimePhrases(state.query, state.columns, state.timeNow, state.job.bpmnProcessId, env);
    return {};
  });
}

// Must follow Unescape, which assigns state.query as a whole and would discard a projection added
// earlier.
Status Project(TaskState& state, const JobEnv&) {
  return TaskStep([&]() -> Status {
    AddProjection(state.query, state.columns);
    return {};
  });
}

Status RequestRecords(TaskState& state, const JobEnv& env) {
  return TaskStep([&]() -> Status {
    auto records = QueryRecords(env, *state.deps.api, HeaderMap(state.input.projectId),
                                state.settings.Table.Name, state.query, state.columns);
    if (!records) return std::unexpected(records.error());
    // Counted before the move on the next line, after which the array may be empty.
    state.records = records->size();
    state.result = ShapeResult(std::move(*records), state.settings, state.job.bpmnProcessId);
    return {};
  });
}

// The state lives on this stack frame for one job only, so concurrent jobs share none of it.
// `deps` holds plain pointers; the worker's closure in QueryExt::JobHandler owns the components
// and keeps them alive during the call.
void RunSearchJob(const Context& ctx, service::flow::JobClient& client, const service::flow::Job& job,
                  const TaskDeps& deps, const service::flow::JobOptions& options) {
  TaskState state(job, &client, options, deps);
  service::flow::RunJob<TaskState>(ctx, service::util::timex::Clock::Process(), kStages, state);
}

}  // namespace rowlark::app::bll

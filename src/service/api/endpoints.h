// The platform's REST resource operations, one line each and nowhere else: name, method, service,
// path ("%s" marks each value placed into it, in argument order) and the shape of its arguments.
// client.h declares one member function per line; resources.cpp builds the endpoint table and the
// definitions from the same lines. The three operations with their own request (DriverConfig,
// FindFlowTaskById, FindProjectQuery) are written out in client.h.
//
// Shapes: the arguments after (ctx, headers), and how they reach the request. `query` travels as
// the URL parameter "query" holding its JSON text, except for PostLatest and PostQuery (QueryBody),
// which send it as the body; `archive` travels as the URL parameter "archive".
#pragma once

// clang-format off
#define ROWLARK_API_RESOURCES(X)                                                          \
  X(ChangeCommand,             POST,   Driver,  "driver/driver/%s/command",  IdData)        \
  X(DelEventById,              DELETE, Event,   "event/event/%s",            Id)            \
  X(DelExtAll,                 DELETE, Table,   "table/data/%s",             AnyTable)      \
  X(DelExtById,                DELETE, Table,   "table/data/%s/%s",          TableId)       \
  X(DelFlowById,               DELETE, Flow,    "flow/flow/%s",              Id)            \
  X(DelFlowTaskById,           DELETE, Flow,    "flow/flowTask/%s",          Id)            \
  X(DelGatewayById,            DELETE, Gateway, "gateway/gateway/%s",        Id)            \
  X(DelHandlerById,            DELETE, Event,   "event/eventHandler/%s",     Id)            \
  X(DelLogById,                DELETE, Core,    "core/log/%s",               Id)            \
  X(DelManyExt,                DELETE, Table,   "table/data/many/%s",        TableQuery)    \
  X(DelModelById,              DELETE, Core,    "core/model/%s",             Id)            \
  X(DelNodeById,               DELETE, Core,    "core/node/%s",              Id)            \
  X(DelSettingById,            DELETE, Core,    "core/setting/%s",           Id)            \
  X(DelSystemVariableById,     DELETE, Core,    "core/systemVariable/%s",    Id)            \
  X(DelTableById,              DELETE, Table,   "table/structure/%s",        Id)            \
  X(DelUserById,               DELETE, Core,    "core/user/%s",              Id)            \
  X(DelWarnById,               DELETE, Warning, "warning/warning/%s",        IdArchive)     \
  X(FindDepartmentById,        GET,    Core,    "core/department/%s",        Id)            \
  X(FindEventById,             GET,    Event,   "event/event/%s",            Id)            \
  X(FindEventQuery,            GET,    Event,   "event/event",               Query)         \
  X(FindExtById,               GET,    Table,   "table/data/%s/%s",          TableId)       \
  X(FindExtQuery,              GET,    Table,   "table/data/%s",             TableQuery)    \
  X(FindFlowById,              GET,    Flow,    "flow/flow/%s",              Id)            \
  X(FindFlowQuery,             GET,    Flow,    "flow/flow",                 Query)         \
  X(FindFlowTaskQuery,         GET,    Flow,    "flow/flowTask",             Query)         \
  X(FindGatewayById,           GET,    Gateway, "gateway/gateway/%s",        Id)            \
  X(FindGatewayByType,         GET,    Gateway, "gateway/gateway/type/%s",   Id)            \
  X(FindGatewayQuery,          GET,    Gateway, "gateway/gateway",           Query)         \
  X(FindHandlerById,           GET,    Event,   "event/eventHandler/%s",     Id)            \
  X(FindHandlerQuery,          GET,    Event,   "event/eventHandler",        Query)         \
  X(FindLogById,               GET,    Core,    "core/log/%s",               Id)            \
  X(FindLogQuery,              GET,    Core,    "core/log",                  Query)         \
  X(FindModelById,             GET,    Core,    "core/model/%s",             Id)            \
  X(FindModelQuery,            GET,    Core,    "core/model",                Query)         \
  X(FindNodeById,              GET,    Core,    "core/node/_id/%s",          Id)            \
  X(FindNodeQuery,             GET,    Core,    "core/node",                 Query)         \
  X(FindSettingById,           GET,    Core,    "core/setting/%s",           Id)            \
  X(FindSettingQuery,          GET,    Core,    "core/setting",              Query)         \
  X(FindSystemVariableById,    GET,    Core,    "core/systemVariable/%s",    Id)            \
  X(FindSystemVariableQuery,   GET,    Core,    "core/systemVariable",       Query)         \
  X(FindTableById,             GET,    Table,   "table/structure/%s",        Id)            \
  X(FindTableQuery,            GET,    Table,   "table/structure",           Query)         \
  X(FindTagsById,              GET,    Core,    "core/node/tag/%s",          Id)            \
  X(FindUserById,              GET,    Core,    "core/user/%s",              Id)            \
  X(FindUserQuery,             GET,    Core,    "core/user",                 Query)         \
  X(FindWarnById,              GET,    Warning, "warning/warning/%s",        IdArchive)     \
  X(FindWarnQuery,             GET,    Warning, "warning/warning",           ArchiveQuery)  \
  X(GetLatest,                 GET,    Core,    "core/data/latest",          Query)         \
  X(GetQuery,                  GET,    Core,    "core/data/query",           Query)         \
  X(PostLatest,                POST,   Core,    "core/data/latest",          QueryBody)     \
  X(PostQuery,                 POST,   Core,    "core/data/query",           QueryBody)     \
  X(ReplaceEventById,          PUT,    Event,   "event/event/%s",            IdData)        \
  X(ReplaceExtById,            PUT,    Table,   "table/data/%s/%s",          TableIdData)   \
  X(ReplaceFlowById,           PUT,    Flow,    "flow/flow/%s",              IdData)        \
  X(ReplaceFlowTaskById,       PUT,    Flow,    "flow/flowTask/%s",          IdData)        \
  X(ReplaceGatewayById,        PUT,    Gateway, "gateway/gateway/%s",        IdData)        \
  X(ReplaceHandlerById,        PUT,    Event,   "event/eventHandler/%s",     IdData)        \
  X(ReplaceLogById,            PUT,    Core,    "core/log/%s",               IdData)        \
  X(ReplaceModelById,          PUT,    Core,    "core/model/%s",             IdData)        \
  X(ReplaceNodeById,           PUT,    Core,    "core/node/%s",              IdData)        \
  X(ReplaceSettingById,        PUT,    Core,    "core/setting",              Data)          \
  X(ReplaceSystemVariableById, PUT,    Core,    "core/systemVariable/%s",    IdData)        \
  X(ReplaceTableById,          PUT,    Table,   "table/structure/%s",        IdData)        \
  X(ReplaceUserById,           PUT,    Core,    "core/user/%s",              IdData)        \
  X(ReplaceWarnById,           PUT,    Warning, "warning/warning/%s",        IdArchiveData) \
  X(SaveEvent,                 POST,   Event,   "event/event",               Data)          \
  X(SaveExt,                   POST,   Table,   "table/data/%s",             TableData)     \
  X(SaveFlow,                  POST,   Flow,    "flow/flow",                 Data)          \
  X(SaveFlowTask,              POST,   Flow,    "flow/flowTask",             Data)          \
  X(SaveGateway,               POST,   Gateway, "gateway/gateway",           Data)          \
  X(SaveHandler,               POST,   Event,   "event/eventHandler",        Data)          \
  X(SaveLog,                   POST,   Core,    "core/log",                  Data)          \
  X(SaveManyExt,               POST,   Table,   "table/data/%s/many",        TableData)     \
  X(SaveModel,                 POST,   Core,    "core/model",                Data)          \
  X(SaveNode,                  POST,   Core,    "core/node",                 Data)          \
  X(SaveSetting,               POST,   Core,    "core/setting",              Data)          \
  X(SaveSystemVariable,        POST,   Core,    "core/systemVariable",       Data)          \
  X(SaveTable,                 POST,   Table,   "table/structure",           Data)          \
  X(SaveUser,                  POST,   Core,    "core/user",                 Data)          \
  X(SaveWarn,                  POST,   Warning, "warning/warning",           DataArchive)   \
  X(UpdateEventById,           PATCH,  Event,   "event/event/%s",            IdData)        \
  X(UpdateExtById,             PATCH,  Table,   "table/data/%s/%s",          TableIdData)   \
  X(UpdateFlowById,            PATCH,  Flow,    "flow/flow/%s",              IdData)        \
  X(UpdateFlowTaskById,        PATCH,  Flow,    "flow/flowTask/%s",          IdData)        \
  X(UpdateGatewayById,         PATCH,  Gateway, "gateway/gateway/%s",        IdData)        \
  X(UpdateHandlerById,         PATCH,  Event,   "event/eventHandler/%s",     IdData)        \
  X(UpdateLogById,             PATCH,  Core,    "core/log/%s",               IdData)        \
  X(UpdateManyExt,             PATCH,  Table,   "table/data/many/%s",        TableQueryData)\
  X(UpdateModelById,           PATCH,  Core,    "core/model/%s",             IdData)        \
  X(UpdateNodeById,            PATCH,  Core,    "core/node/%s",              IdData)        \
  X(UpdateSettingById,         PATCH,  Core,    "core/setting",              Data)          \
  X(UpdateSystemVariableById,  PATCH,  Core,    "core/systemVariable/%s",    IdData)        \
  X(UpdateTableById,           PATCH,  Table,   "table/structure/%s",        IdData)        \
  X(UpdateUserById,            PATCH,  Core,    "core/user/%s",              IdData)        \
  X(UpdateWarnById,            PATCH,  Warning, "warning/warning/%s",        IdArchiveData)

// Each shape: its parameters (after ctx and headers) and the Args it builds
// ({path values}, query, query as body, archive, data).
#define ROWLARK_API_PARAMS_Id             std::string_view id
// Args is filled by position: path values, query, query_body, archive, data. A member inserted or
// moved there shifts the slots of every ARGS macro below. FindGatewayByType passes its type
// through id too, as the shape only sees a text for the single "%s".
#define ROWLARK_API_ARGS_Id               {{id}, nullptr, false, std::nullopt, nullptr}
// Takes a JSON value instead of a text; DelExtAll uses it. PathValue keeps the address of the
// value, so it must live until the call is over.
#define ROWLARK_API_PARAMS_AnyTable       const json::Value& tableName
// The JSON constructor of PathValue is explicit, so it is spelled out here, while {id} converts by
// itself. The number 42 is placed as its JSON text and gives "table/data/42".
#define ROWLARK_API_ARGS_AnyTable         {{PathValue(tableName)}, nullptr, false, std::nullopt, nullptr}
// Each shape needs at least one parameter: client.h writes a comma after headers before it pastes
// this list, so an empty list would not compile.
#define ROWLARK_API_PARAMS_Query          const AnyJSON& query
// The paths of this shape have no "%s", hence the empty list. Args borrows query by address and
// must not outlive the call that received it.
#define ROWLARK_API_ARGS_Query            {{}, &query, false, std::nullopt, nullptr}
// Same parameters as Query, so a line can switch between the two shapes without a change at its
// callers. GetLatest and PostLatest share a path and differ in method and shape.
#define ROWLARK_API_PARAMS_QueryBody      const AnyJSON& query
// The flag moves the JSON text from the URL to the request body. The data slot has to stay null
// with it, because a request has one body and query takes it.
#define ROWLARK_API_ARGS_QueryBody        {{}, &query, true, std::nullopt, nullptr}
// Body converts implicitly from text, JSON values and AnyJSON, so callers can pass those directly.
// A default Body or a JSON null sends no body, although the pointer in Args is set.
#define ROWLARK_API_PARAMS_Data           const Body& data
// For paths without "%s". ReplaceSettingById and UpdateSettingById use this shape as well: their
// path "core/setting" has no place for an id, so they take none.
#define ROWLARK_API_ARGS_Data             {{}, nullptr, false, std::nullopt, &data}
// A string converts to both parameter types, so two swapped string arguments still compile; the
// path value comes first.
#define ROWLARK_API_PARAMS_IdData         std::string_view id, const Body& data
// Serves POST, PUT and PATCH lines alike, since the method comes from the resource line and not
// from the shape. ChangeCommand with id "d1" posts data to "driver/driver/d1/command".
#define ROWLARK_API_ARGS_IdData           {{id}, nullptr, false, std::nullopt, &data}
// Both parameters are plain text, so the compiler does not notice swapped arguments. The table
// name comes first in all shapes that take one.
#define ROWLARK_API_PARAMS_TableId        std::string_view tableName, std::string_view id
// The list order must follow the "%s" marks: table "pump" and id "7" give "table/data/pump/7",
// while a reversed list would address "table/data/7/pump".
#define ROWLARK_API_ARGS_TableId          {{tableName, id}, nullptr, false, std::nullopt, nullptr}
// TableId with a body added at the end, for ReplaceExtById and UpdateExtById.
#define ROWLARK_API_PARAMS_TableIdData    std::string_view tableName, std::string_view id, const Body& data
// Two values for the two marks of "table/data/%s/%s". These macros do not compare the count of
// values with the marks, so a line given this shape needs a path with exactly two.
#define ROWLARK_API_ARGS_TableIdData      {{tableName, id}, nullptr, false, std::nullopt, &data}
// SaveExt and SaveManyExt share this shape; the path alone tells the service which of the two is
// meant.
#define ROWLARK_API_PARAMS_TableData      std::string_view tableName, const Body& data
// The value lands where the mark stands: "pump" gives "table/data/pump" for SaveExt and
// "table/data/pump/many" for SaveManyExt. DelManyExt and UpdateManyExt have "many" before the name
// instead, so the paths are not interchangeable.
#define ROWLARK_API_ARGS_TableData        {{tableName}, nullptr, false, std::nullopt, &data}
// FindExtQueryRequest in client.h repeats these two parameters and promises the request
// FindExtQuery sends, so a change to this shape has to be carried over there.
#define ROWLARK_API_PARAMS_TableQuery     std::string_view tableName, const AnyJSON& query
// The data slot is null for the DELETE line too: DelManyExt sends its query in the URL, not as a
// body.
#define ROWLARK_API_ARGS_TableQuery       {{tableName}, &query, false, std::nullopt, nullptr}
// A json::Value converts to both AnyJSON and Body, so swapped arguments compile when both are JSON
// values. The query comes before the data.
#define ROWLARK_API_PARAMS_TableQueryData std::string_view tableName, const AnyJSON& query, const Body& data
// The one shape that sets both query and data. query_body has to be false here, because data
// already takes the body and the query can then travel only in the URL.
#define ROWLARK_API_ARGS_TableQueryData   {{tableName}, &query, false, std::nullopt, &data}
// archive is a required argument without a default, so each caller of DelWarnById or FindWarnById
// has to choose a value.
#define ROWLARK_API_PARAMS_IdArchive      std::string_view id, bool archive
// The bool becomes an optional that holds a value, so archive = false still counts as set and
// stays distinct from the nullopt of shapes without this parameter.
#define ROWLARK_API_ARGS_IdArchive        {{id}, nullptr, false, archive, nullptr}
// Here archive comes before the other argument, whereas DataArchive puts it last; check the order
// per shape when adding a call.
#define ROWLARK_API_PARAMS_ArchiveQuery   bool archive, const AnyJSON& query
// Nothing goes into the path and there is no body: both arguments of FindWarnQuery end up as URL
// parameters.
#define ROWLARK_API_ARGS_ArchiveQuery     {{}, &query, false, archive, nullptr}
// IdArchive with a body added at the end, so archive sits between the id and the data.
#define ROWLARK_API_PARAMS_IdArchiveData  std::string_view id, bool archive, const Body& data
// Fills three different places of one request: UpdateWarnById with "w1" and true sends PATCH to
// "warning/warning/w1", archive as a URL parameter and data as the body.
#define ROWLARK_API_ARGS_IdArchiveData    {{id}, nullptr, false, archive, &data}
// Used by SaveWarn, which creates without an id, so the path list below is empty.
#define ROWLARK_API_PARAMS_DataArchive    const Body& data, bool archive
// The slots keep the order of Args although the parameters come the other way round: archive is
// fourth and data fifth.
#define ROWLARK_API_ARGS_DataArchive      {{}, nullptr, false, archive, &data}
// clang-format on

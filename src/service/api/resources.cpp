// The resource operations: one table of endpoints (method, service, path, parameters, body) and one
// path that turns a row and the call's arguments into a generic operation.
#include <fmt/format.h>

#include <cassert>
#include <iterator>
#include <map>

#include "service/api/client.h"
#include "service/api/encode.h"

namespace rowlark::service::api {

enum class Client::Op : int {
  kChangeCommand,
  kDelEventById,
  kDelExtAll,
  kDelExtById,
  kDelFlowById,
  kDelFlowTaskById,
  kDelGatewayById,
  kDelHandlerById,
  kDelLogById,
  kDelManyExt,
  kDelModelById,
  kDelNodeById,
  kDelSettingById,
  kDelSystemVariableById,
  kDelTableById,
  kDelUserById,
  kDelWarnById,
  kFindDepartmentById,
  kFindEventById,
  kFindEventQuery,
  kFindExtById,
  kFindExtQuery,
  kFindFlowById,
  kFindFlowQuery,
  kFindFlowTaskQuery,
  kFindGatewayById,
  kFindGatewayByType,
  kFindGatewayQuery,
  kFindHandlerById,
  kFindHandlerQuery,
  kFindLogById,
  kFindLogQuery,
  kFindModelById,
  kFindModelQuery,
  kFindNodeById,
  kFindNodeQuery,
  kFindSettingById,
  kFindSettingQuery,
  kFindSystemVariableById,
  kFindSystemVariableQuery,
  kFindTableById,
  kFindTableQuery,
  kFindTagsById,
  kFindUserById,
  kFindUserQuery,
  kFindWarnById,
  kFindWarnQuery,
  kGetLatest,
  kGetQuery,
  kPostLatest,
  kPostQuery,
  kReplaceEventById,
  kReplaceExtById,
  kReplaceFlowById,
  kReplaceFlowTaskById,
  kReplaceGatewayById,
  kReplaceHandlerById,
  kReplaceLogById,
  kReplaceModelById,
  kReplaceNodeById,
  kReplaceSettingById,
  kReplaceSystemVariableById,
  kReplaceTableById,
  kReplaceUserById,
  kReplaceWarnById,
  kSaveEvent,
  kSaveExt,
  kSaveFlow,
  kSaveFlowTask,
  kSaveGateway,
  kSaveHandler,
  kSaveLog,
  kSaveManyExt,
  kSaveModel,
  kSaveNode,
  kSaveSetting,
  kSaveSystemVariable,
  kSaveTable,
  kSaveUser,
  kSaveWarn,
  kUpdateEventById,
  kUpdateExtById,
  kUpdateFlowById,
  kUpdateFlowTaskById,
  kUpdateGatewayById,
  kUpdateHandlerById,
  kUpdateLogById,
  kUpdateManyExt,
  kUpdateModelById,
  kUpdateNodeById,
  kUpdateSettingById,
  kUpdateSystemVariableById,
  kUpdateTableById,
  kUpdateUserById,
  kUpdateWarnById,
};

namespace {

enum class BodyFrom { kNone, kData, kQuery };

struct Endpoint {
  std::string_view name;
  std::string_view method;
  Service service;
  std::string_view path;  // "%s" marks each value placed into the path, in argument order
  bool query_param;       // the query's JSON travels as the URL parameter "query"
  BodyFrom body;
};

// In the order of Client::Op. Alarm endpoints also carry "archive", given by the call.
constexpr Endpoint kEndpoints[] = {
    {"ChangeCommand", "POST", Service::kDriver, "driver/driver/%s/command", false, BodyFrom::kData},
    {"DelEventById", "DELETE", Service::kEvent, "event/event/%s", false, BodyFrom::kNone},
    {"DelExtAll", "DELETE", Service::kTable, "table/data/%s", false, BodyFrom::kNone},
    {"DelExtById", "DELETE", Service::kTable, "table/data/%s/%s", false, BodyFrom::kNone},
    {"DelFlowById", "DELETE", Service::kFlow, "flow/flow/%s", false, BodyFrom::kNone},
    {"DelFlowTaskById", "DELETE", Service::kFlow, "flow/flowTask/%s", false, BodyFrom::kNone},
    {"DelGatewayById", "DELETE", Service::kGateway, "gateway/gateway/%s", false, BodyFrom::kNone},
    {"DelHandlerById", "DELETE", Service::kEvent, "event/eventHandler/%s", false, BodyFrom::kNone},
    {"DelLogById", "DELETE", Service::kCore, "core/log/%s", false, BodyFrom::kNone},
    {"DelManyExt", "DELETE", Service::kTable, "table/data/many/%s", true, BodyFrom::kNone},
    {"DelModelById", "DELETE", Service::kCore, "core/model/%s", false, BodyFrom::kNone},
    {"DelNodeById", "DELETE", Service::kCore, "core/node/%s", false, BodyFrom::kNone},
    {"DelSettingById", "DELETE", Service::kCore, "core/setting/%s", false, BodyFrom::kNone},
    {"DelSystemVariableById", "DELETE", Service::kCore, "core/systemVariable/%s", false,
     BodyFrom::kNone},
    {"DelTableById", "DELETE", Service::kTable, "table/structure/%s", false, BodyFrom::kNone},
    {"DelUserById", "DELETE", Service::kCore, "core/user/%s", false, BodyFrom::kNone},
    {"DelWarnById", "DELETE", Service::kWarning, "warning/warning/%s", false, BodyFrom::kNone},
    {"FindDepartmentById", "GET", Service::kCore, "core/department/%s", false, BodyFrom::kNone},
    {"FindEventById", "GET", Service::kEvent, "event/event/%s", false, BodyFrom::kNone},
    {"FindEventQuery", "GET", Service::kEvent, "event/event", true, BodyFrom::kNone},
    {"FindExtById", "GET", Service::kTable, "table/data/%s/%s", false, BodyFrom::kNone},
    {"FindExtQuery", "GET", Service::kTable, "table/data/%s", true, BodyFrom::kNone},
    {"FindFlowById", "GET", Service::kFlow, "flow/flow/%s", false, BodyFrom::kNone},
    {"FindFlowQuery", "GET", Service::kFlow, "flow/flow", true, BodyFrom::kNone},
    {"FindFlowTaskQuery", "GET", Service::kFlow, "flow/flowTask", true, BodyFrom::kNone},
    {"FindGatewayById", "GET", Service::kGateway, "gateway/gateway/%s", false, BodyFrom::kNone},
    {"FindGatewayByType", "GET", Service::kGateway, "gateway/gateway/type/%s", false,
     BodyFrom::kNone},
    {"FindGatewayQuery", "GET", Service::kGateway, "gateway/gateway", true, BodyFrom::kNone},
    {"FindHandlerById", "GET", Service::kEvent, "event/eventHandler/%s", false, BodyFrom::kNone},
    {"FindHandlerQuery", "GET", Service::kEvent, "event/eventHandler", true, BodyFrom::kNone},
    {"FindLogById", "GET", Service::kCore, "core/log/%s", false, BodyFrom::kNone},
    {"FindLogQuery", "GET", Service::kCore, "core/log", true, BodyFrom::kNone},
    {"FindModelById", "GET", Service::kCore, "core/model/%s", false, BodyFrom::kNone},
    {"FindModelQuery", "GET", Service::kCore, "core/model", true, BodyFrom::kNone},
    {"FindNodeById", "GET", Service::kCore, "core/node/_id/%s", false, BodyFrom::kNone},
    {"FindNodeQuery", "GET", Service::kCore, "core/node", true, BodyFrom::kNone},
    {"FindSettingById", "GET", Service::kCore, "core/setting/%s", false, BodyFrom::kNone},
    {"FindSettingQuery", "GET", Service::kCore, "core/setting", true, BodyFrom::kNone},
    {"FindSystemVariableById", "GET", Service::kCore, "core/systemVariable/%s", false,
     BodyFrom::kNone},
    {"FindSystemVariableQuery", "GET", Service::kCore, "core/systemVariable", true,
     BodyFrom::kNone},
    {"FindTableById", "GET", Service::kTable, "table/structure/%s", false, BodyFrom::kNone},
    {"FindTableQuery", "GET", Service::kTable, "table/structure", true, BodyFrom::kNone},
    {"FindTagsById", "GET", Service::kCore, "core/node/tag/%s", false, BodyFrom::kNone},
    {"FindUserById", "GET", Service::kCore, "core/user/%s", false, BodyFrom::kNone},
    {"FindUserQuery", "GET", Service::kCore, "core/user", true, BodyFrom::kNone},
    {"FindWarnById", "GET", Service::kWarning, "warning/warning/%s", false, BodyFrom::kNone},
    {"FindWarnQuery", "GET", Service::kWarning, "warning/warning", true, BodyFrom::kNone},
    {"GetLatest", "GET", Service::kCore, "core/data/latest", true, BodyFrom::kNone},
    {"GetQuery", "GET", Service::kCore, "core/data/query", true, BodyFrom::kNone},
    {"PostLatest", "POST", Service::kCore, "core/data/latest", false, BodyFrom::kQuery},
    {"PostQuery", "POST", Service::kCore, "core/data/query", false, BodyFrom::kQuery},
    {"ReplaceEventById", "PUT", Service::kEvent, "event/event/%s", false, BodyFrom::kData},
    {"ReplaceExtById", "PUT", Service::kTable, "table/data/%s/%s", false, BodyFrom::kData},
    {"ReplaceFlowById", "PUT", Service::kFlow, "flow/flow/%s", false, BodyFrom::kData},
    {"ReplaceFlowTaskById", "PUT", Service::kFlow, "flow/flowTask/%s", false, BodyFrom::kData},
    {"ReplaceGatewayById", "PUT", Service::kGateway, "gateway/gateway/%s", false, BodyFrom::kData},
    {"ReplaceHandlerById", "PUT", Service::kEvent, "event/eventHandler/%s", false, BodyFrom::kData},
    {"ReplaceLogById", "PUT", Service::kCore, "core/log/%s", false, BodyFrom::kData},
    {"ReplaceModelById", "PUT", Service::kCore, "core/model/%s", false, BodyFrom::kData},
    {"ReplaceNodeById", "PUT", Service::kCore, "core/node/%s", false, BodyFrom::kData},
    {"ReplaceSettingById", "PUT", Service::kCore, "core/setting", false, BodyFrom::kData},
    {"ReplaceSystemVariableById", "PUT", Service::kCore, "core/systemVariable/%s", false,
     BodyFrom::kData},
    {"ReplaceTableById", "PUT", Service::kTable, "table/structure/%s", false, BodyFrom::kData},
    {"ReplaceUserById", "PUT", Service::kCore, "core/user/%s", false, BodyFrom::kData},
    {"ReplaceWarnById", "PUT", Service::kWarning, "warning/warning/%s", false, BodyFrom::kData},
    {"SaveEvent", "POST", Service::kEvent, "event/event", false, BodyFrom::kData},
    {"SaveExt", "POST", Service::kTable, "table/data/%s", false, BodyFrom::kData},
    {"SaveFlow", "POST", Service::kFlow, "flow/flow", false, BodyFrom::kData},
    {"SaveFlowTask", "POST", Service::kFlow, "flow/flowTask", false, BodyFrom::kData},
    {"SaveGateway", "POST", Service::kGateway, "gateway/gateway", false, BodyFrom::kData},
    {"SaveHandler", "POST", Service::kEvent, "event/eventHandler", false, BodyFrom::kData},
    {"SaveLog", "POST", Service::kCore, "core/log", false, BodyFrom::kData},
    {"SaveManyExt", "POST", Service::kTable, "table/data/%s/many", false, BodyFrom::kData},
    {"SaveModel", "POST", Service::kCore, "core/model", false, BodyFrom::kData},
    {"SaveNode", "POST", Service::kCore, "core/node", false, BodyFrom::kData},
    {"SaveSetting", "POST", Service::kCore, "core/setting", false, BodyFrom::kData},
    {"SaveSystemVariable", "POST", Service::kCore, "core/systemVariable", false, BodyFrom::kData},
    {"SaveTable", "POST", Service::kTable, "table/structure", false, BodyFrom::kData},
    {"SaveUser", "POST", Service::kCore, "core/user", false, BodyFrom::kData},
    {"SaveWarn", "POST", Service::kWarning, "warning/warning", false, BodyFrom::kData},
    {"UpdateEventById", "PATCH", Service::kEvent, "event/event/%s", false, BodyFrom::kData},
    {"UpdateExtById", "PATCH", Service::kTable, "table/data/%s/%s", false, BodyFrom::kData},
    {"UpdateFlowById", "PATCH", Service::kFlow, "flow/flow/%s", false, BodyFrom::kData},
    {"UpdateFlowTaskById", "PATCH", Service::kFlow, "flow/flowTask/%s", false, BodyFrom::kData},
    {"UpdateGatewayById", "PATCH", Service::kGateway, "gateway/gateway/%s", false, BodyFrom::kData},
    {"UpdateHandlerById", "PATCH", Service::kEvent, "event/eventHandler/%s", false,
     BodyFrom::kData},
    {"UpdateLogById", "PATCH", Service::kCore, "core/log/%s", false, BodyFrom::kData},
    {"UpdateManyExt", "PATCH", Service::kTable, "table/data/many/%s", true, BodyFrom::kData},
    {"UpdateModelById", "PATCH", Service::kCore, "core/model/%s", false, BodyFrom::kData},
    {"UpdateNodeById", "PATCH", Service::kCore, "core/node/%s", false, BodyFrom::kData},
    {"UpdateSettingById", "PATCH", Service::kCore, "core/setting", false, BodyFrom::kData},
    {"UpdateSystemVariableById", "PATCH", Service::kCore, "core/systemVariable/%s", false,
     BodyFrom::kData},
    {"UpdateTableById", "PATCH", Service::kTable, "table/structure/%s", false, BodyFrom::kData},
    {"UpdateUserById", "PATCH", Service::kCore, "core/user/%s", false, BodyFrom::kData},
    {"UpdateWarnById", "PATCH", Service::kWarning, "warning/warning/%s", false, BodyFrom::kData},
};

}  // namespace

Result<Request> Client::BuildRequest(Op op, std::initializer_list<std::string_view> path_args,
                                     const AnyJSON* query, std::optional<bool> archive) const {
  static_assert(std::size(kEndpoints) == static_cast<size_t>(Op::kUpdateWarnById) + 1);
  const Endpoint& ep = kEndpoints[static_cast<int>(op)];
  std::map<std::string, std::string> params;
  if (query != nullptr) {
    // The query is written first: an unwritable query fails before any token lookup.
    auto text = query->Marshal();
    if (!text) return std::unexpected(text.error());
    if (ep.query_param) params.emplace("query", std::move(*text));
  }
  if (archive) params.emplace("archive", *archive ? "true" : "false");

  URL url{config().Schema, config().HostOf(ep.service), "", "", EncodeQuery(params)};
  auto arg = path_args.begin();
  for (size_t i = 0; i < ep.path.size(); ++i) {
    if (ep.path.compare(i, 2, "%s") != 0) {
      url.Path.push_back(ep.path[i]);
      url.RawPath.append(EscapePath(ep.path.substr(i, 1)));
      continue;
    }
    assert(arg != path_args.end());
    auto seg = EscapePathValue(*arg);
    if (!seg) return std::unexpected(seg.error());
    url.Path.append(*arg);
    url.RawPath.append(*seg);
    ++arg;
    ++i;
  }
  assert(arg == path_args.end());
  return Request{std::string(ep.method), std::move(url)};
}

Status Client::Call(const Context& ctx, Op op, Headers& headers,
                    std::initializer_list<std::string_view> path_args, const AnyJSON* query,
                    std::optional<bool> archive, const Body* data, Json& result) {
  const Endpoint& ep = kEndpoints[static_cast<int>(op)];
  auto request = BuildRequest(op, path_args, query, archive);
  if (!request) return std::unexpected(request.error());
  const URL& url = request->Url;
  std::optional<Body> query_body;
  if (query != nullptr && ep.body == BodyFrom::kQuery) query_body.emplace(*query);

  const Body none;
  const Body& body = ep.body == BodyFrom::kData    ? *data
                     : ep.body == BodyFrom::kQuery ? *query_body
                                                   : none;
  if (ep.method == "GET") return Get(ctx, url, headers, result);
  if (ep.method == "DELETE") return Delete(ctx, url, headers, result);
  if (ep.method == "POST") return Post(ctx, url, headers, body, result);
  if (ep.method == "PUT") return Put(ctx, url, headers, body, result);
  return Patch(ctx, url, headers, body, result);
}

Status Client::ChangeCommand(const Context& ctx, Headers& headers, std::string_view id,
                             const Body& data, Json& result) {
  return Call(ctx, Op::kChangeCommand, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::DelEventById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kDelEventById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelExtAll(const Context& ctx, Headers& headers, const Json& tableName,
                         Json& result) {
  std::string name;
  if (tableName.is_string()) {
    name = tableName.get<std::string>();
  } else {
    auto text = json::Marshal(tableName);
    if (!text) return std::unexpected(text.error());
    name = std::move(*text);
  }
  return Call(ctx, Op::kDelExtAll, headers, {name}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelExtById(const Context& ctx, Headers& headers, std::string_view tableName,
                          std::string_view id, Json& result) {
  return Call(ctx, Op::kDelExtById, headers, {tableName, id}, nullptr, std::nullopt, nullptr,
              result);
}
Status Client::DelFlowById(const Context& ctx, Headers& headers, std::string_view id,
                           Json& result) {
  return Call(ctx, Op::kDelFlowById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelFlowTaskById(const Context& ctx, Headers& headers, std::string_view id,
                               Json& result) {
  return Call(ctx, Op::kDelFlowTaskById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelGatewayById(const Context& ctx, Headers& headers, std::string_view id,
                              Json& result) {
  return Call(ctx, Op::kDelGatewayById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelHandlerById(const Context& ctx, Headers& headers, std::string_view id,
                              Json& result) {
  return Call(ctx, Op::kDelHandlerById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelLogById(const Context& ctx, Headers& headers, std::string_view id, Json& result) {
  return Call(ctx, Op::kDelLogById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelManyExt(const Context& ctx, Headers& headers, std::string_view tableName,
                          const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kDelManyExt, headers, {tableName}, &query, std::nullopt, nullptr, result);
}
Status Client::DelModelById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kDelModelById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelNodeById(const Context& ctx, Headers& headers, std::string_view id,
                           Json& result) {
  return Call(ctx, Op::kDelNodeById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelSettingById(const Context& ctx, Headers& headers, std::string_view id,
                              Json& result) {
  return Call(ctx, Op::kDelSettingById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelSystemVariableById(const Context& ctx, Headers& headers, std::string_view id,
                                     Json& result) {
  return Call(ctx, Op::kDelSystemVariableById, headers, {id}, nullptr, std::nullopt, nullptr,
              result);
}
Status Client::DelTableById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kDelTableById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelUserById(const Context& ctx, Headers& headers, std::string_view id,
                           Json& result) {
  return Call(ctx, Op::kDelUserById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::DelWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive,
                           Json& result) {
  return Call(ctx, Op::kDelWarnById, headers, {id}, nullptr, archive, nullptr, result);
}
Status Client::FindDepartmentById(const Context& ctx, Headers& headers, std::string_view id,
                                  Json& result) {
  return Call(ctx, Op::kFindDepartmentById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindEventById(const Context& ctx, Headers& headers, std::string_view id,
                             Json& result) {
  return Call(ctx, Op::kFindEventById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindEventQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                              Json& result) {
  return Call(ctx, Op::kFindEventQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindExtById(const Context& ctx, Headers& headers, std::string_view tableName,
                           std::string_view id, Json& result) {
  return Call(ctx, Op::kFindExtById, headers, {tableName, id}, nullptr, std::nullopt, nullptr,
              result);
}
Result<Request> Client::FindExtQueryRequest(std::string_view tableName, const AnyJSON& query) const {
  return BuildRequest(Op::kFindExtQuery, {tableName}, &query, std::nullopt);
}
Status Client::FindExtQuery(const Context& ctx, Headers& headers, std::string_view tableName,
                            const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kFindExtQuery, headers, {tableName}, &query, std::nullopt, nullptr, result);
}
Status Client::FindFlowById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kFindFlowById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindFlowQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                             Json& result) {
  return Call(ctx, Op::kFindFlowQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindFlowTaskQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                 Json& result) {
  return Call(ctx, Op::kFindFlowTaskQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindGatewayById(const Context& ctx, Headers& headers, std::string_view id,
                               Json& result) {
  return Call(ctx, Op::kFindGatewayById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindGatewayByType(const Context& ctx, Headers& headers, std::string_view typeName,
                                 Json& result) {
  return Call(ctx, Op::kFindGatewayByType, headers, {typeName}, nullptr, std::nullopt, nullptr,
              result);
}
Status Client::FindGatewayQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                Json& result) {
  return Call(ctx, Op::kFindGatewayQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindHandlerById(const Context& ctx, Headers& headers, std::string_view id,
                               Json& result) {
  return Call(ctx, Op::kFindHandlerById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindHandlerQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                Json& result) {
  return Call(ctx, Op::kFindHandlerQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindLogById(const Context& ctx, Headers& headers, std::string_view id,
                           Json& result) {
  return Call(ctx, Op::kFindLogById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindLogQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                            Json& result) {
  return Call(ctx, Op::kFindLogQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindModelById(const Context& ctx, Headers& headers, std::string_view id,
                             Json& result) {
  return Call(ctx, Op::kFindModelById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindModelQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                              Json& result) {
  return Call(ctx, Op::kFindModelQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindNodeById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kFindNodeById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindNodeQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                             Json& result) {
  return Call(ctx, Op::kFindNodeQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindSettingById(const Context& ctx, Headers& headers, std::string_view id,
                               Json& result) {
  return Call(ctx, Op::kFindSettingById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindSettingQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                Json& result) {
  return Call(ctx, Op::kFindSettingQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindSystemVariableById(const Context& ctx, Headers& headers, std::string_view id,
                                      Json& result) {
  return Call(ctx, Op::kFindSystemVariableById, headers, {id}, nullptr, std::nullopt, nullptr,
              result);
}
Status Client::FindSystemVariableQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                       Json& result) {
  return Call(ctx, Op::kFindSystemVariableQuery, headers, {}, &query, std::nullopt, nullptr,
              result);
}
Status Client::FindTableById(const Context& ctx, Headers& headers, std::string_view id,
                             Json& result) {
  return Call(ctx, Op::kFindTableById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindTableQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                              Json& result) {
  return Call(ctx, Op::kFindTableQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindTagsById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kFindTagsById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindUserById(const Context& ctx, Headers& headers, std::string_view id,
                            Json& result) {
  return Call(ctx, Op::kFindUserById, headers, {id}, nullptr, std::nullopt, nullptr, result);
}
Status Client::FindUserQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                             Json& result) {
  return Call(ctx, Op::kFindUserQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::FindWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive,
                            Json& result) {
  return Call(ctx, Op::kFindWarnById, headers, {id}, nullptr, archive, nullptr, result);
}
Status Client::FindWarnQuery(const Context& ctx, Headers& headers, bool archive,
                             const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kFindWarnQuery, headers, {}, &query, archive, nullptr, result);
}
Status Client::GetLatest(const Context& ctx, Headers& headers, const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kGetLatest, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::GetQuery(const Context& ctx, Headers& headers, const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kGetQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::PostLatest(const Context& ctx, Headers& headers, const AnyJSON& query,
                          Json& result) {
  return Call(ctx, Op::kPostLatest, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::PostQuery(const Context& ctx, Headers& headers, const AnyJSON& query, Json& result) {
  return Call(ctx, Op::kPostQuery, headers, {}, &query, std::nullopt, nullptr, result);
}
Status Client::ReplaceEventById(const Context& ctx, Headers& headers, std::string_view id,
                                const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceEventById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceExtById(const Context& ctx, Headers& headers, std::string_view tableName,
                              std::string_view id, const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceExtById, headers, {tableName, id}, nullptr, std::nullopt, &data,
              result);
}
Status Client::ReplaceFlowById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceFlowById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceFlowTaskById(const Context& ctx, Headers& headers, std::string_view id,
                                   const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceFlowTaskById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceGatewayById(const Context& ctx, Headers& headers, std::string_view id,
                                  const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceGatewayById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceHandlerById(const Context& ctx, Headers& headers, std::string_view id,
                                  const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceHandlerById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceLogById(const Context& ctx, Headers& headers, std::string_view id,
                              const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceLogById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceModelById(const Context& ctx, Headers& headers, std::string_view id,
                                const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceModelById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceNodeById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceNodeById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceSettingById(const Context& ctx, Headers& headers, const Body& data,
                                  Json& result) {
  return Call(ctx, Op::kReplaceSettingById, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceSystemVariableById(const Context& ctx, Headers& headers, std::string_view id,
                                         const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceSystemVariableById, headers, {id}, nullptr, std::nullopt, &data,
              result);
}
Status Client::ReplaceTableById(const Context& ctx, Headers& headers, std::string_view id,
                                const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceTableById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceUserById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceUserById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::ReplaceWarnById(const Context& ctx, Headers& headers, std::string_view id,
                               bool archive, const Body& data, Json& result) {
  return Call(ctx, Op::kReplaceWarnById, headers, {id}, nullptr, archive, &data, result);
}
Status Client::SaveEvent(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveEvent, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveExt(const Context& ctx, Headers& headers, std::string_view tableName,
                       const Body& data, Json& result) {
  return Call(ctx, Op::kSaveExt, headers, {tableName}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveFlow(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveFlow, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveFlowTask(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveFlowTask, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveGateway(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveGateway, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveHandler(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveHandler, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveLog(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveLog, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveManyExt(const Context& ctx, Headers& headers, std::string_view tableName,
                           const Body& data, Json& result) {
  return Call(ctx, Op::kSaveManyExt, headers, {tableName}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveModel(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveModel, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveNode(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveNode, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveSetting(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveSetting, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveSystemVariable(const Context& ctx, Headers& headers, const Body& data,
                                  Json& result) {
  return Call(ctx, Op::kSaveSystemVariable, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveTable(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveTable, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveUser(const Context& ctx, Headers& headers, const Body& data, Json& result) {
  return Call(ctx, Op::kSaveUser, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::SaveWarn(const Context& ctx, Headers& headers, const Body& data, bool archive,
                        Json& result) {
  return Call(ctx, Op::kSaveWarn, headers, {}, nullptr, archive, &data, result);
}
Status Client::UpdateEventById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateEventById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateExtById(const Context& ctx, Headers& headers, std::string_view tableName,
                             std::string_view id, const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateExtById, headers, {tableName, id}, nullptr, std::nullopt, &data,
              result);
}
Status Client::UpdateFlowById(const Context& ctx, Headers& headers, std::string_view id,
                              const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateFlowById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateFlowTaskById(const Context& ctx, Headers& headers, std::string_view id,
                                  const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateFlowTaskById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateGatewayById(const Context& ctx, Headers& headers, std::string_view id,
                                 const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateGatewayById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateHandlerById(const Context& ctx, Headers& headers, std::string_view id,
                                 const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateHandlerById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateLogById(const Context& ctx, Headers& headers, std::string_view id,
                             const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateLogById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateManyExt(const Context& ctx, Headers& headers, std::string_view tableName,
                             const AnyJSON& query, const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateManyExt, headers, {tableName}, &query, std::nullopt, &data, result);
}
Status Client::UpdateModelById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateModelById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateNodeById(const Context& ctx, Headers& headers, std::string_view id,
                              const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateNodeById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateSettingById(const Context& ctx, Headers& headers, const Body& data,
                                 Json& result) {
  return Call(ctx, Op::kUpdateSettingById, headers, {}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateSystemVariableById(const Context& ctx, Headers& headers, std::string_view id,
                                        const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateSystemVariableById, headers, {id}, nullptr, std::nullopt, &data,
              result);
}
Status Client::UpdateTableById(const Context& ctx, Headers& headers, std::string_view id,
                               const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateTableById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateUserById(const Context& ctx, Headers& headers, std::string_view id,
                              const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateUserById, headers, {id}, nullptr, std::nullopt, &data, result);
}
Status Client::UpdateWarnById(const Context& ctx, Headers& headers, std::string_view id,
                              bool archive, const Body& data, Json& result) {
  return Call(ctx, Op::kUpdateWarnById, headers, {id}, nullptr, archive, &data, result);
}

}  // namespace rowlark::service::api

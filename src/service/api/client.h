// The client of the platform's REST services (core, table, event, driver, warning, gateway, flow,
// project management). Every request carries the project's access token, which another platform
// service keeps in the Redis hash "authToken"; the client only reads it and keeps a copy until
// shortly before it expires.
//
// Thread-safety: one Client is shared by every job. Token lookups are serialised by the client's
// lock; requests run in parallel. A caller's Headers map is completed in place, so each call needs
// its own map.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::init::redisdb {
class Client;
}

namespace rowlark::service::api {

// Header names compare without regard to case, as peers match them; they are written canonically
// (X-Request-Project) whatever the spelling in the map.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::map<std::string, std::string, HeaderNameLess>;

// A request address split into its parts. `Path` is held decoded, without a leading "/", and is
// percent-encoded when written; `RawPath`, when set, is written instead (already encoded). The
// query is already form-encoded.
struct URL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawPath;
  std::string RawQuery;

  std::string EscapedPath() const;
  // scheme "://" host "/" path ["?" query]
  std::string String() const;
};

// An HTTP reply: status, headers (names canonical) and body bytes.
struct Response {
  int StatusCode = 0;
  Headers Header;
  std::string Body;
};

// A value written as JSON: a generic value (maps written with sorted keys) or a record that keeps
// its declared member order.
class AnyJSON {
 public:
  AnyJSON() = default;
  AnyJSON(json::Value v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  AnyJSON(json::Ordered v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] Result<std::string> Marshal() const;
  const std::variant<json::Value, json::Ordered>& value() const { return v_; }

 private:
  std::variant<json::Value, json::Ordered> v_;
};

// A request body. Text and bytes are sent unchanged; a JSON value that is a string or binary is
// sent as its bytes unchanged, null as no body, anything else as compact JSON. Default: no body.
class Body {
 public:
  Body() = default;
  Body(std::string raw) : v_(std::move(raw)) {}         // NOLINT(google-explicit-constructor)
  Body(std::string_view raw) : v_(std::string(raw)) {}  // NOLINT(google-explicit-constructor)
  Body(const char* raw) : v_(std::string(raw)) {}       // NOLINT(google-explicit-constructor)
  Body(json::Value v) : v_(AnyJSON(std::move(v))) {}    // NOLINT(google-explicit-constructor)
  Body(json::Ordered v) : v_(AnyJSON(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Body(AnyJSON v) : v_(std::move(v)) {}                 // NOLINT(google-explicit-constructor)

  // The bytes to send; nullopt for no body.
  [[nodiscard]] Result<std::optional<std::string>> Bytes() const;

 private:
  std::variant<std::monostate, std::string, AnyJSON> v_;
};

// What a resource operation sends, before its headers are completed.
struct Request {
  std::string Method;
  URL Url;
};

// An operation that reports the HTTP status beside its error.
struct StatusResult {
  int StatusCode = 0;
  Status Err;
};

// A reply handed back unjudged, with the error of sending or decoding (the reply is empty when
// nothing came back).
struct RespResult {
  Response Resp;
  Status Err;
};

// One access token, stored in Redis as JSON {"tokenType", "expiresAt", "accessToken"}.
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::string AccessToken;
};

// The eight services; each has a default address used when Config::Host is empty.
enum class Service { kCore, kTable, kEvent, kDriver, kWarning, kGateway, kFlow, kSpm };

struct Config {
  std::string Schema;   // empty becomes "http"
  std::string Host;     // one host[:port] for every service; empty: each service's own below
  int64_t Timeout = 0;  // seconds per request; 0 becomes 60; negative: no limit
  int64_t MaxReplyBytes = 64 << 20;  // a larger reply body fails the request; 0 or less: none

  // Service addresses used when Host is empty.
  std::string CoreHost = "core:9000";
  std::string TableHost = "table:9000";
  std::string EventHost = "event:9000";
  std::string DriverHost = "driver:9000";
  std::string WarningHost = "warning:9000";
  std::string GatewayHost = "gateway:9000";
  std::string FlowHost = "flow:9000";
  std::string SpmHost = "spm:9000";

  // The two defaults above applied.
  Config WithDefaults() const;
  // The host of a service's requests.
  const std::string& HostOf(Service s) const;
};

// The whole view of the platform's REST services. The generic operations, FindToken and the three
// operations with their own request are abstract; every resource operation is built on the generic
// ones, so a test double may override either.
//
// `result` is the destination of a JSON reply: it is replaced by the decoded reply of a 2xx status
// (not 204) with a JSON media type and left untouched otherwise.
class Client {
 public:
  using Json = json::Value;

  virtual ~Client() = default;

  // ---- token and generic operations ----
  [[nodiscard]] virtual Result<AuthToken> FindToken(const Context& ctx,
                                                    const std::string& project) = 0;

  // Plain operations: status 200..204 is success; any other fails with the trimmed reply body.
  [[nodiscard]] virtual Status Get(const Context& ctx, const URL& url, Headers& headers,
                                   Json& result) = 0;
  [[nodiscard]] virtual Status Post(const Context& ctx, const URL& url, Headers& headers,
                                    const Body& data, Json& result) = 0;
  [[nodiscard]] virtual Status Put(const Context& ctx, const URL& url, Headers& headers,
                                   const Body& data, Json& result) = 0;
  [[nodiscard]] virtual Status Patch(const Context& ctx, const URL& url, Headers& headers,
                                     const Body& data, Json& result) = 0;
  [[nodiscard]] virtual Status Delete(const Context& ctx, const URL& url, Headers& headers,
                                      Json& result) = 0;
  // Resp operations: the reply unjudged.
  [[nodiscard]] virtual RespResult GetResp(const Context& ctx, const URL& url, Headers& headers,
                                           Json& result) = 0;
  [[nodiscard]] virtual RespResult PostResp(const Context& ctx, const URL& url, Headers& headers,
                                            const Body& data, Json& result) = 0;
  [[nodiscard]] virtual RespResult PutResp(const Context& ctx, const URL& url, Headers& headers,
                                           const Body& data, Json& result) = 0;
  [[nodiscard]] virtual RespResult PatchResp(const Context& ctx, const URL& url, Headers& headers,
                                             const Body& data, Json& result) = 0;
  [[nodiscard]] virtual RespResult DeleteResp(const Context& ctx, const URL& url, Headers& headers,
                                              Json& result) = 0;

  // ---- operations with their own request ----
  // Returns the reply body of a 200; any other status fails with "请求状态:%d,响应:%s".
  [[nodiscard]] virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers,
                                                         std::string_view driverId,
                                                         std::string_view serviceId) = 0;
  // 400 for token, transport and decoding failures; otherwise the reply's status (error unless
  // 200..204).
  [[nodiscard]] virtual StatusResult FindFlowTaskById(const Context& ctx, Headers& headers,
                                                      std::string_view id, Json& result) = 0;
  // Uses the platform-wide token "baseToken" (none stored: 200 and nothing sent); `timeout` zero
  // means no limit. 400 for an unwritable query or token failure, 500 for transport or decoding
  // failures; any status but 200 is an error.
  [[nodiscard]] virtual StatusResult FindProjectQuery(const Context& ctx, Headers& headers,
                                                      std::chrono::milliseconds timeout,
                                                      const AnyJSON& query, Json& result) = 0;

  // ---- resource operations ----
  [[nodiscard]] virtual Status ChangeCommand(const Context& ctx, Headers& headers,
                                             std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status DelEventById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  // A text name goes into the path as it is; any other value as its JSON text.
  [[nodiscard]] virtual Status DelExtAll(const Context& ctx, Headers& headers,
                                         const Json& tableName, Json& result);
  [[nodiscard]] virtual Status DelExtById(const Context& ctx, Headers& headers,
                                          std::string_view tableName, std::string_view id,
                                          Json& result);
  [[nodiscard]] virtual Status DelFlowById(const Context& ctx, Headers& headers,
                                           std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelFlowTaskById(const Context& ctx, Headers& headers,
                                               std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelGatewayById(const Context& ctx, Headers& headers,
                                              std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelHandlerById(const Context& ctx, Headers& headers,
                                              std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelLogById(const Context& ctx, Headers& headers, std::string_view id,
                                          Json& result);
  [[nodiscard]] virtual Status DelManyExt(const Context& ctx, Headers& headers,
                                          std::string_view tableName, const AnyJSON& query,
                                          Json& result);
  [[nodiscard]] virtual Status DelModelById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelNodeById(const Context& ctx, Headers& headers,
                                           std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelSettingById(const Context& ctx, Headers& headers,
                                              std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelSystemVariableById(const Context& ctx, Headers& headers,
                                                     std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelTableById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelUserById(const Context& ctx, Headers& headers,
                                           std::string_view id, Json& result);
  [[nodiscard]] virtual Status DelWarnById(const Context& ctx, Headers& headers,
                                           std::string_view id, bool archive, Json& result);
  [[nodiscard]] virtual Status FindDepartmentById(const Context& ctx, Headers& headers,
                                                  std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindEventById(const Context& ctx, Headers& headers,
                                             std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindEventQuery(const Context& ctx, Headers& headers,
                                              const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindExtById(const Context& ctx, Headers& headers,
                                           std::string_view tableName, std::string_view id,
                                           Json& result);
  // Completes `headers` as the generic operations do before sending (project, default headers,
  // Authorization from the project's token, or from `token` when given: then no token is read).
  // This base completes nothing and fails; the REST client overrides it.
  [[nodiscard]] virtual Status PrepareHeaders(const Context& ctx, Headers& headers,
                                              const AuthToken* token);

  // The request FindExtQuery sends, built the same way; no I/O.
  [[nodiscard]] Result<Request> FindExtQueryRequest(std::string_view tableName,
                                                    const AnyJSON& query) const;
  [[nodiscard]] virtual Status FindExtQuery(const Context& ctx, Headers& headers,
                                            std::string_view tableName, const AnyJSON& query,
                                            Json& result);
  [[nodiscard]] virtual Status FindFlowById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindFlowQuery(const Context& ctx, Headers& headers,
                                             const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindFlowTaskQuery(const Context& ctx, Headers& headers,
                                                 const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindGatewayById(const Context& ctx, Headers& headers,
                                               std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindGatewayByType(const Context& ctx, Headers& headers,
                                                 std::string_view typeName, Json& result);
  [[nodiscard]] virtual Status FindGatewayQuery(const Context& ctx, Headers& headers,
                                                const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindHandlerById(const Context& ctx, Headers& headers,
                                               std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindHandlerQuery(const Context& ctx, Headers& headers,
                                                const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindLogById(const Context& ctx, Headers& headers,
                                           std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindLogQuery(const Context& ctx, Headers& headers,
                                            const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindModelById(const Context& ctx, Headers& headers,
                                             std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindModelQuery(const Context& ctx, Headers& headers,
                                              const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindNodeById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindNodeQuery(const Context& ctx, Headers& headers,
                                             const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindSettingById(const Context& ctx, Headers& headers,
                                               std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindSettingQuery(const Context& ctx, Headers& headers,
                                                const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindSystemVariableById(const Context& ctx, Headers& headers,
                                                      std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindSystemVariableQuery(const Context& ctx, Headers& headers,
                                                       const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindTableById(const Context& ctx, Headers& headers,
                                             std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindTableQuery(const Context& ctx, Headers& headers,
                                              const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindTagsById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindUserById(const Context& ctx, Headers& headers,
                                            std::string_view id, Json& result);
  [[nodiscard]] virtual Status FindUserQuery(const Context& ctx, Headers& headers,
                                             const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status FindWarnById(const Context& ctx, Headers& headers,
                                            std::string_view id, bool archive, Json& result);
  [[nodiscard]] virtual Status FindWarnQuery(const Context& ctx, Headers& headers, bool archive,
                                             const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status GetLatest(const Context& ctx, Headers& headers, const AnyJSON& query,
                                         Json& result);
  [[nodiscard]] virtual Status GetQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                        Json& result);
  [[nodiscard]] virtual Status PostLatest(const Context& ctx, Headers& headers,
                                          const AnyJSON& query, Json& result);
  [[nodiscard]] virtual Status PostQuery(const Context& ctx, Headers& headers, const AnyJSON& query,
                                         Json& result);
  [[nodiscard]] virtual Status ReplaceEventById(const Context& ctx, Headers& headers,
                                                std::string_view id, const Body& data,
                                                Json& result);
  [[nodiscard]] virtual Status ReplaceExtById(const Context& ctx, Headers& headers,
                                              std::string_view tableName, std::string_view id,
                                              const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceFlowById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceFlowTaskById(const Context& ctx, Headers& headers,
                                                   std::string_view id, const Body& data,
                                                   Json& result);
  [[nodiscard]] virtual Status ReplaceGatewayById(const Context& ctx, Headers& headers,
                                                  std::string_view id, const Body& data,
                                                  Json& result);
  [[nodiscard]] virtual Status ReplaceHandlerById(const Context& ctx, Headers& headers,
                                                  std::string_view id, const Body& data,
                                                  Json& result);
  [[nodiscard]] virtual Status ReplaceLogById(const Context& ctx, Headers& headers,
                                              std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceModelById(const Context& ctx, Headers& headers,
                                                std::string_view id, const Body& data,
                                                Json& result);
  [[nodiscard]] virtual Status ReplaceNodeById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceSettingById(const Context& ctx, Headers& headers,
                                                  const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceSystemVariableById(const Context& ctx, Headers& headers,
                                                         std::string_view id, const Body& data,
                                                         Json& result);
  [[nodiscard]] virtual Status ReplaceTableById(const Context& ctx, Headers& headers,
                                                std::string_view id, const Body& data,
                                                Json& result);
  [[nodiscard]] virtual Status ReplaceUserById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status ReplaceWarnById(const Context& ctx, Headers& headers,
                                               std::string_view id, bool archive, const Body& data,
                                               Json& result);
  [[nodiscard]] virtual Status SaveEvent(const Context& ctx, Headers& headers, const Body& data,
                                         Json& result);
  [[nodiscard]] virtual Status SaveExt(const Context& ctx, Headers& headers,
                                       std::string_view tableName, const Body& data, Json& result);
  [[nodiscard]] virtual Status SaveFlow(const Context& ctx, Headers& headers, const Body& data,
                                        Json& result);
  [[nodiscard]] virtual Status SaveFlowTask(const Context& ctx, Headers& headers, const Body& data,
                                            Json& result);
  [[nodiscard]] virtual Status SaveGateway(const Context& ctx, Headers& headers, const Body& data,
                                           Json& result);
  [[nodiscard]] virtual Status SaveHandler(const Context& ctx, Headers& headers, const Body& data,
                                           Json& result);
  [[nodiscard]] virtual Status SaveLog(const Context& ctx, Headers& headers, const Body& data,
                                       Json& result);
  [[nodiscard]] virtual Status SaveManyExt(const Context& ctx, Headers& headers,
                                           std::string_view tableName, const Body& data,
                                           Json& result);
  [[nodiscard]] virtual Status SaveModel(const Context& ctx, Headers& headers, const Body& data,
                                         Json& result);
  [[nodiscard]] virtual Status SaveNode(const Context& ctx, Headers& headers, const Body& data,
                                        Json& result);
  [[nodiscard]] virtual Status SaveSetting(const Context& ctx, Headers& headers, const Body& data,
                                           Json& result);
  [[nodiscard]] virtual Status SaveSystemVariable(const Context& ctx, Headers& headers,
                                                  const Body& data, Json& result);
  [[nodiscard]] virtual Status SaveTable(const Context& ctx, Headers& headers, const Body& data,
                                         Json& result);
  [[nodiscard]] virtual Status SaveUser(const Context& ctx, Headers& headers, const Body& data,
                                        Json& result);
  [[nodiscard]] virtual Status SaveWarn(const Context& ctx, Headers& headers, const Body& data,
                                        bool archive, Json& result);
  [[nodiscard]] virtual Status UpdateEventById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateExtById(const Context& ctx, Headers& headers,
                                             std::string_view tableName, std::string_view id,
                                             const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateFlowById(const Context& ctx, Headers& headers,
                                              std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateFlowTaskById(const Context& ctx, Headers& headers,
                                                  std::string_view id, const Body& data,
                                                  Json& result);
  [[nodiscard]] virtual Status UpdateGatewayById(const Context& ctx, Headers& headers,
                                                 std::string_view id, const Body& data,
                                                 Json& result);
  [[nodiscard]] virtual Status UpdateHandlerById(const Context& ctx, Headers& headers,
                                                 std::string_view id, const Body& data,
                                                 Json& result);
  [[nodiscard]] virtual Status UpdateLogById(const Context& ctx, Headers& headers,
                                             std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateManyExt(const Context& ctx, Headers& headers,
                                             std::string_view tableName, const AnyJSON& query,
                                             const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateModelById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateNodeById(const Context& ctx, Headers& headers,
                                              std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateSettingById(const Context& ctx, Headers& headers,
                                                 const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateSystemVariableById(const Context& ctx, Headers& headers,
                                                        std::string_view id, const Body& data,
                                                        Json& result);
  [[nodiscard]] virtual Status UpdateTableById(const Context& ctx, Headers& headers,
                                               std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateUserById(const Context& ctx, Headers& headers,
                                              std::string_view id, const Body& data, Json& result);
  [[nodiscard]] virtual Status UpdateWarnById(const Context& ctx, Headers& headers,
                                              std::string_view id, bool archive, const Body& data,
                                              Json& result);

 protected:
  enum class Op : int;  // one per resource operation

  // `cfg` supplies the scheme and hosts of the resource operations' URLs (defaults applied here).
  explicit Client(Config cfg = {});
  const Config& config() const { return cfg_; }

 private:
  // The method and URL of a resource operation from its endpoint row and the call's arguments.
  [[nodiscard]] Result<Request> BuildRequest(Op op, std::initializer_list<std::string_view> path_args,
                                             const AnyJSON* query, std::optional<bool> archive) const;
  // Builds the URL of a resource operation from its endpoint row and calls the generic operation.
  [[nodiscard]] Status Call(const Context& ctx, Op op, Headers& headers,
                            std::initializer_list<std::string_view> path_args, const AnyJSON* query,
                            std::optional<bool> archive, const Body* data, Json& result);

  Config cfg_;
};

// Seconds since 1970 now; the token expiry test reads it.
using UnixClock = std::function<int64_t()>;

// Builds the client over the Redis client that holds the tokens. Never fails; the cleanup does
// nothing (the client holds no connection of its own beyond kept-alive HTTP ones).
[[nodiscard]] Result<Component<std::shared_ptr<Client>>> NewClient(
    std::shared_ptr<init::redisdb::Client> cli, Config cfg, UnixClock clock = {});

}  // namespace rowlark::service::api

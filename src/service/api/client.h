// The client of the platform's REST services (core, table, event, driver, warning, gateway, flow,
// project management: ROWLARK_API_SERVICES in settings.h). Every request carries the project's
// access token, which another platform service keeps in the Redis hash "authToken"; the client
// only reads it and keeps a copy until shortly before it expires.
//
// Thread-safety: one Client is shared by every job. Token lookups are serialised by the client's
// lock; settings and default headers never change after construction; requests run in parallel. A
// caller's Headers map is completed in place, so each call needs its own map.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/api/endpoints.h"
#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/context/single_flight.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::redisdb {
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

// The JSON of a reply whose status is 2xx (not 204) and whose media type is JSON; nullopt when no
// such reply came (a list is read through ListOf).
using Decoded = std::optional<json::Value>;

// A reply read as a list: nothing decoded, or null (services written in Go send an empty list as
// null), is the empty list; any other value is handed back for the caller to check.
[[nodiscard]] json::Value ListOf(Decoded reply);

// A reply handed back unjudged, with what was decoded from it and the error of sending or
// decoding (the reply is empty when nothing came back).
struct RespResult {
  Response Resp;
  Decoded Json;
  Status Err;
};

// An operation that reports the HTTP status beside its error.
struct StatusResult {
  int StatusCode = 0;
  Status Err;
  Decoded Json;
};

// One access token, stored in Redis as JSON {"tokenType", "expiresAt", "accessToken"}.
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::string AccessToken;
};

// The services of ROWLARK_API_SERVICES (settings.h); each has a default address used when
// Config::Host is empty.
enum class Service {
#define ROWLARK_API_SERVICE_ENUM(Name, Default) k##Name,
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_ENUM)
#undef ROWLARK_API_SERVICE_ENUM
};

// Each service's name as the first segment of its requests' paths ("core", "table", ...): the
// label its requests are counted under.
std::vector<std::string> ServiceSegments();

struct Config {
  std::string Schema;   // empty becomes "http"
  std::string Host;     // one host[:port] for every service; empty: each service's own below
  int64_t Timeout = 0;  // seconds per request; 0 becomes 60; negative: no limit
  int64_t MaxReplyBytes = 64 << 20;  // a larger reply body fails the request; 0 or less: none

  // Service addresses used when Host is empty (CoreHost, TableHost, ...), set to their defaults.
#define ROWLARK_API_SERVICE_HOST(Name, Default) std::string Name##Host = Default;
  ROWLARK_API_SERVICES(ROWLARK_API_SERVICE_HOST)
#undef ROWLARK_API_SERVICE_HOST

  // The options of the settings sections API and APIServices, defaults applied (an empty service
  // entry keeps that service's default address).
  static Config From(const config::API& api, const config::APIServices& services);
  // The two defaults above applied.
  Config WithDefaults() const;
  // The host of a service's requests.
  const std::string& HostOf(Service s) const;
};

struct HttpRequest;  // http.h

// The seam that tests replace: sends one request, its headers complete, and reads the whole reply.
// Implementations are safe for concurrent use.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<Response> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Reads the stored JSON text of a project's token (a field of the Redis hash "authToken"); an
// absent field is an error of code kNil.
using TokenReader = std::function<Result<std::string>(const Context&, const std::string& project)>;

// Seconds since 1970 now; the token expiry test reads it.
using UnixClock = std::function<int64_t()>;

// A value placed into a path: a text as it is; any other JSON value as its JSON text.
struct PathValue {
  PathValue(std::string_view v) : text(v) {}  // NOLINT(google-explicit-constructor)
  explicit PathValue(const json::Value& v) : any(&v) {}
  std::string_view text;
  const json::Value* any = nullptr;
};

// The whole view of the platform's REST services. Every resource operation is one line of
// endpoints.h and goes through one generic call; tokens come from the TokenReader, replies from the
// Sender. Operations return the decoded reply (see Decoded) or an error.
class Client {
 public:
  // `cfg` with its defaults applied; no `sender` sends over HTTP (http.h); no `clock` reads the
  // system clock.
  Client(Config cfg, TokenReader tokens, std::shared_ptr<Sender> sender = nullptr,
         UnixClock clock = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client's own lock (the one guarding the token table; never held across I/O: one store
  // read per project runs at a time, and the callers needing that project's token wait for it,
  // each within its own deadline, while other projects go on).
  void Lock() ACQUIRE(mu_) { mu_.lock(); }
  void Unlock() RELEASE(mu_) { mu_.unlock(); }

  // The project's token from the table, or from the store once it is within five seconds of its
  // expiry. Absent: the reader's kNil error; other read failures "token查询错误: %s"; unreadable
  // JSON "token解析错误: %s".
  Result<AuthToken> FindToken(const Context& ctx, const std::string& project);

  // Completes `headers` as every request does before sending: project ("default" when absent),
  // default headers (a caller's own value kept), Authorization from the project's token, or from
  // `token` when given (then no token is read).
  Status PrepareHeaders(const Context& ctx, Headers& headers, const AuthToken* token = nullptr);

  // Generic operations. Plain: status 200..204 is success, any other fails with the trimmed reply
  // body. Resp: the reply unjudged.
  Result<Decoded> Get(const Context& ctx, const URL& url, Headers& headers) {
    return Judge(GetResp(ctx, url, headers));
  }
  Result<Decoded> Post(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Judge(PostResp(ctx, url, headers, data));
  }
  Result<Decoded> Put(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Judge(PutResp(ctx, url, headers, data));
  }
  Result<Decoded> Patch(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Judge(PatchResp(ctx, url, headers, data));
  }
  Result<Decoded> Delete(const Context& ctx, const URL& url, Headers& headers) {
    return Judge(DeleteResp(ctx, url, headers));
  }
  RespResult GetResp(const Context& ctx, const URL& url, Headers& headers) {
    return Send(ctx, "GET", url, headers, nullptr);
  }
  RespResult PostResp(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Send(ctx, "POST", url, headers, &data);
  }
  RespResult PutResp(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Send(ctx, "PUT", url, headers, &data);
  }
  RespResult PatchResp(const Context& ctx, const URL& url, Headers& headers, const Body& data) {
    return Send(ctx, "PATCH", url, headers, &data);
  }
  RespResult DeleteResp(const Context& ctx, const URL& url, Headers& headers) {
    return Send(ctx, "DELETE", url, headers, nullptr);
  }

  // ---- operations with their own request ----
  // Returns the reply body of a 200; any other status fails with "请求状态:%d,响应:%s". The
  // default headers replace the caller's.
  Result<std::string> DriverConfig(const Context& ctx, Headers& headers, std::string_view driverId,
                                   std::string_view serviceId);
  // 400 for token, transport and decoding failures; otherwise the reply's status (error unless
  // 200..204).
  StatusResult FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id);
  // Uses the platform-wide token "baseToken" (none stored: 200 and nothing sent) and only the
  // caller's headers; `timeout` zero means no limit. 400 for an unwritable query or token failure,
  // 500 for transport or decoding failures; any status but 200 is an error.
  StatusResult FindProjectQuery(const Context& ctx, Headers& headers,
                                std::chrono::milliseconds timeout, const AnyJSON& query);

  // ---- resource operations: one per line of endpoints.h ----
#define ROWLARK_API_DECLARE(Name, Method, Svc, Path, Shape) \
  Result<Decoded> Name(const Context& ctx, Headers& headers, ROWLARK_API_PARAMS_##Shape);
  ROWLARK_API_RESOURCES(ROWLARK_API_DECLARE)
#undef ROWLARK_API_DECLARE

  // The request FindExtQuery sends, built the same way; no I/O.
  Result<Request> FindExtQueryRequest(std::string_view tableName, const AnyJSON& query) const;

 private:
  enum class Op : int;  // one per line of endpoints.h
  struct Args {
    std::initializer_list<PathValue> path;
    const AnyJSON* query;  // sent as the parameter "query", or as the body when query_body
    bool query_body;
    std::optional<bool> archive;
    const Body* data;
  };
  enum class Defaults { kKeepCaller, kReplaceCaller };

  // The method and URL of a resource operation; the query is written first, so an unwritable
  // query fails before any token lookup.
  Result<Request> BuildRequest(Op op, const Args& args) const;
  // The one generic call: builds the request of `op` and sends it as a plain operation.
  Result<Decoded> Call(const Context& ctx, Op op, Headers& headers, const Args& args);
  // Steps common to every request: project header, token, default headers, Authorization.
  Status Prepare(const Context& ctx, Headers& headers, Defaults defaults,
                 const AuthToken* token = nullptr);
  // Sends and decodes a JSON reply of a 2xx status (not 204).
  RespResult Exchange(const Context& ctx, const char* method, const URL& url,
                      const Headers& headers, const Body* data,
                      std::optional<std::chrono::milliseconds> timeout);
  RespResult Send(const Context& ctx, const char* method, const URL& url, Headers& headers,
                  const Body* data);
  static Result<Decoded> Judge(RespResult r);
  std::optional<std::chrono::milliseconds> RequestTimeout() const;
  int64_t MaxReplyBytes() const { return cfg_.MaxReplyBytes > 0 ? cfg_.MaxReplyBytes : 0; }
  // The stored token of a project, read and parsed; no lock held.
  [[nodiscard]] Result<AuthToken> ReadToken(const Context& ctx, const std::string& project);
  // The project's token from the table while it is more than five seconds from its expiry.
  std::optional<AuthToken> KeptToken(const std::string& project);

  const Config cfg_;
  const Headers headers_;  // the default headers
  Mutex mu_;
  TokenReader tokens_reader_;
  std::map<std::string, AuthToken> tokens_ GUARDED_BY(mu_);
  SingleFlight<std::string, AuthToken> reads_;  // store reads in flight, by project
  UnixClock clock_;
  std::shared_ptr<Sender> sender_;
};

// Builds the client over the Redis client that holds the tokens, sending over HTTP. Never fails;
// the cleanup does nothing (the client holds no connection of its own beyond kept-alive HTTP ones).
Result<Component<std::shared_ptr<Client>>> NewClient(std::shared_ptr<stores::redisdb::Client> cli,
                                                     Config cfg, UnixClock clock = {});

}  // namespace rowlark::service::api

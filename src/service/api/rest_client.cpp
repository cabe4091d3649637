// The client's token table and request steps: tokens read through the TokenReader (kept until
// five seconds before they expire), requests sent through the Sender.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "service/api/client.h"
#include "service/api/encode.h"
#include "service/api/http.h"
#include "service/errors/response.h"
#include "service/stores/redisdb/client.h"
#include "service/util/mutex.h"

namespace rowlark::service::api {
namespace {

constexpr char kTokenHash[] = "authToken";
constexpr char kProjectHeader[] = "x-request-project";
constexpr char kDefaultProject[] = "default";
constexpr char kBaseToken[] = "baseToken";
// A token with ExpiresAt 1000 is handed out while the clock reads at most 995; from 996 on it is
// read again, so a request does not leave with a token about to lapse.
constexpr int64_t kExpiryMarginSeconds = 5;

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads an AuthToken from its stored JSON text. Member names match without regard to case and
// unknown members are ignored; a member of the wrong type is an error. The text holds the access
// token: no error quotes it (the job's failure message and the log would carry it).
Result<AuthToken> ParseAuthToken(std::string_view text) {
  auto v = json::UnmarshalSecret(text);
  if (!v) return std::unexpected(v.error());
  AuthToken tok;
  if (v->is_null()) return tok;
  if (!v->is_object()) return Fail(fmt::format("cannot read a JSON {} as a token", v->type_name()));
  HeaderNameLess less;
  // Two names match when neither sorts before the other, so the comparison follows the ordering of
  // HeaderNameLess.
  auto is = [&](std::string_view a, std::string_view b) { return !less(a, b) && !less(b, a); };
  for (const auto& [key, val] : v->items()) {
    // A null member leaves its field at the AuthToken default. If two members differ only in case,
    // the one visited last wins.
    if (val.is_null()) continue;
    if (is(key, "tokenType") || is(key, "accessToken")) {
      if (!val.is_string())
        return Fail(fmt::format("token member \"{}\" is a {}, not a string", key, val.type_name()));
      (is(key, "tokenType") ? tok.TokenType : tok.AccessToken) = val.get<std::string>();
    } else if (is(key, "expiresAt")) {
      if (!val.is_number())
        return Fail(fmt::format("token member \"{}\" is a {}, not a number", key, val.type_name()));
      double d = val.get<double>();
      // The number passes through a double, so 1.7e9 is accepted and 1.5 refused. The upper bound
      // is exclusive because 2^63 does not fit an int64_t, and casting it would be undefined
      // behaviour. NaN fails the first test, since it never equals itself, and the infinities fail
      // the range tests.
      if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
        return Fail(fmt::format("token member \"{}\" is not a whole number of seconds", key));
      }
      tok.ExpiresAt = static_cast<int64_t>(d);
    }
  }
  return tok;
}

std::string Authorization(const AuthToken& tok) {
  return fmt::format("{} {}", tok.TokenType, tok.AccessToken);
}

// A refused request: the trimmed reply body; a server-side failure (5xx) may pass when tried again.
Error RejectionError(int status, std::string_view body) {
  Error err = errors::New(std::string(TrimSpace(body)));
  return status >= 500 && status <= 599 ? err.AsTransient() : err;
}

void SetAuthorization(Headers& headers, const AuthToken& tok) {
  // The erase is needed because emplace does not overwrite: without it a value already under this
  // name would stay and the new token would be dropped.
  headers.erase("Authorization");
  headers.emplace("Authorization", Authorization(tok));
}

}  // namespace

// An empty clock falls back to system time in Unix seconds, and a null sender to a Transport of
// the client's own; NewClient relies on the latter.
Client::Client(Config cfg, TokenReader tokens, std::shared_ptr<Sender> sender, UnixClock clock)
    : cfg_(cfg.WithDefaults()),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      tokens_reader_(std::move(tokens)),
      clock_(clock ? std::move(clock) : UnixClock(SystemUnixSeconds)),
      sender_(sender ? std::move(sender) : std::make_shared<Transport>()) {}

Result<AuthToken> Client::ReadToken(const Context& ctx, const std::string& project) {
  auto text = tokens_reader_(ctx, project);
  if (!text) {
    // Passed on unwrapped, so that FindProjectQuery can recognise the code and answer with an
    // empty success instead of an error.
    if (text.error().code() == errors::Code::kNil) return std::unexpected(text.error());
    return Fail(text.error().Wrap("token查询错误: "));
  }
  auto tok = ParseAuthToken(*text);
  if (!tok) return Fail(tok.error().Wrap("token解析错误: "));
  return tok;
}

// Returns a copy, so the caller can use the token after the lock is released. An entry too near
// its expiry is not removed here; it stays until FindToken overwrites it.
std::optional<AuthToken> Client::KeptToken(const std::string& project) {
  MutexLock lock(mu_);
  if (auto it = tokens_.find(project);
      it != tokens_.end() && clock_() + kExpiryMarginSeconds <= it->second.ExpiresAt) {
    return it->second;
  }
  return std::nullopt;
}

// Looks in the table first, then reads the store through reads_, keyed by project. The lock is
// taken only for the table accesses and not during ReadToken, so a slow store does not block
// callers whose token is already kept.
Result<AuthToken> Client::FindToken(const Context& ctx, const std::string& project) {
  if (auto kept = KeptToken(project)) return *kept;
  // One store read per project at a time; other projects are not held up by it.
  return reads_.Do(ctx, project, [&]() -> Result<AuthToken> {
    // A read that ended just before this one began may have kept the token already.
    if (auto kept = KeptToken(project)) return *kept;
    Result<AuthToken> tok = ReadToken(ctx, project);
    // Only a successful read is kept; after a failure the next call goes to the store again.
    if (tok) {
      MutexLock lock(mu_);
      // An expired entry may still be present, which a plain insert would leave in place.
      tokens_.insert_or_assign(project, *tok);
    }
    return tok;
  });
}

Status Client::PrepareHeaders(const Context& ctx, Headers& headers, const AuthToken* token) {
  return Prepare(ctx, headers, Defaults::kKeepCaller, token);
}

// Changes the headers in place: the project header comes first because its value selects the
// token. If the lookup fails, a project header added here remains, but the default headers and
// Authorization are not yet set.
Status Client::Prepare(const Context& ctx, Headers& headers, Defaults defaults,
                       const AuthToken* token) {
  auto it = headers.find(kProjectHeader);
  if (it == headers.end()) it = headers.emplace(kProjectHeader, kDefaultProject).first;
  // The platform-wide token shares the hash with the projects' tokens; a project's request never
  // carries it.
  if (token == nullptr && it->second == kBaseToken) {
    return Fail(fmt::format("项目ID无效: \"{}\" is the field of the platform-wide token", kBaseToken),
                errors::Code::kInvalidArgument);
  }
  // A token given by the caller skips both the table and the store.
  auto tok = token != nullptr ? Result<AuthToken>(*token) : FindToken(ctx, it->second);
  if (!tok) return std::unexpected(tok.error());
  for (const auto& [name, value] : headers_) {
    // With a caller's Content-Type of text/plain, kKeepCaller sends text/plain and kReplaceCaller
    // sends application/json.
    if (defaults == Defaults::kReplaceCaller) headers.erase(name);
    headers.emplace(name, value);  // keeps a caller's value of the same name
  }
  // Replaces a caller's own Authorization in both modes.
  SetAuthorization(headers, *tok);
  return {};
}

std::optional<std::chrono::milliseconds> Client::RequestTimeout() const {
  if (cfg_.Timeout < 0) return std::nullopt;
  // Far beyond any real limit, and small enough to count in milliseconds.
  constexpr int64_t kMaxSeconds = 1'000'000'000;
  // The cap keeps the conversion from overflowing: 1'000'000'000 seconds become 10^12
  // milliseconds, well inside 64 bits.
  return std::chrono::seconds(std::min(cfg_.Timeout, kMaxSeconds));
}

// Expects finished headers and does not judge the status: a 404 comes back with an empty Err and
// its body unread as JSON. Err is set when the body cannot be written, the sending fails, or a
// JSON reply does not parse.
RespResult Client::Exchange(const Context& ctx, const char* method, const URL& url,
                            const Headers& headers, const Body* data,
                            std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest req{method, url.String(), &headers, std::nullopt, timeout, MaxReplyBytes()};
  if (data) {
    auto bytes = data->Bytes();
    if (!bytes) return {{}, {}, std::unexpected(bytes.error())};
    req.body = std::move(*bytes);
  }
  auto resp = sender_->Do(ctx, req);
  if (!resp) return {{}, {}, std::unexpected(resp.error())};
  RespResult out{std::move(*resp), {}, {}};
  int status = out.Resp.StatusCode;
  if (status >= 200 && status <= 299 && status != 204) {
    auto ct = out.Resp.Header.find("Content-Type");
    // A 2xx reply of another content type is no error; Json simply stays empty and the text
    // remains in Resp.Body.
    if (ct != out.Resp.Header.end() && IsJSONType(ct->second)) {
      auto v = json::Unmarshal(out.Resp.Body);
      if (!v) {
        // Resp is kept beside the error, so the status and body can still be inspected.
        out.Err = std::unexpected(v.error());
      } else {
        out.Json = std::move(*v);
      }
    }
  }
  return out;
}

RespResult Client::Send(const Context& ctx, const char* method, const URL& url, Headers& headers,
                        const Body* data) {
  if (auto ok = PrepareHeaders(ctx, headers, nullptr); !ok) {
    return {{}, {}, std::unexpected(ok.error())};
  }
  return Exchange(ctx, method, url, headers, data, RequestTimeout());
}

Result<Decoded> Client::Judge(RespResult r) {
  if (!r.Err) return std::unexpected(r.Err.error());
  int status = r.Resp.StatusCode;
  // A 204 passes with an empty Json, as Exchange does not decode it. A 206 is treated as refused.
  if (status >= 200 && status <= 204) return std::move(r.Json);
  return Fail(RejectionError(status, r.Resp.Body));
}

Result<std::string> Client::DriverConfig(const Context& ctx, Headers& headers,
                                         std::string_view driverId, std::string_view serviceId) {
  // Both ids are escaped before Prepare, so an unusable id fails without a token lookup.
  auto driver = EscapePathValue(driverId);
  if (!driver) return std::unexpected(driver.error());
  auto service = EscapePathValue(serviceId);
  if (!service) return std::unexpected(service.error());
  if (auto ok = Prepare(ctx, headers, Defaults::kReplaceCaller); !ok)
    return std::unexpected(ok.error());
  // The URL carries the path twice: first with the ids as given, then with them escaped.
  URL url{cfg_.Schema, cfg_.HostOf(Service::kDriver),
          fmt::format("driver/driver/{}/{}/config", driverId, serviceId),
          fmt::format("driver/driver/{}/{}/config", *driver, *service), ""};
  auto resp =
      sender_->Do(ctx, HttpRequest{"GET", url.String(), &headers, std::nullopt, RequestTimeout(),
                                        MaxReplyBytes()});
  if (!resp) return std::unexpected(resp.error());
  // Stricter than Judge: only 200 passes, and the body is returned as raw text without JSON
  // decoding.
  if (resp->StatusCode != 200) {
    return Fail(fmt::format("请求状态:{},响应:{}", resp->StatusCode, TrimSpace(resp->Body)));
  }
  return std::move(resp->Body);
}

// The result always carries a status. 400 stands for every failure that Exchange or an earlier
// step reports, even a 200 reply whose JSON does not parse; otherwise it is the server's own.
StatusResult Client::FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id) {
  auto seg = EscapePathValue(id);
  if (!seg) return {400, std::unexpected(seg.error()), {}};
  if (auto ok = Prepare(ctx, headers, Defaults::kKeepCaller); !ok)
    return {400, std::unexpected(ok.error()), {}};
  URL url{cfg_.Schema, cfg_.HostOf(Service::kFlow), fmt::format("flow/flowTask/{}", id),
          fmt::format("flow/flowTask/{}", *seg), ""};
  RespResult r = Exchange(ctx, "GET", url, headers, nullptr, RequestTimeout());
  if (!r.Err) return {400, std::move(r.Err), {}};
  int status = r.Resp.StatusCode;
  if (status >= 200 && status <= 204) return {status, {}, std::move(r.Json)};
  return {status, Fail(RejectionError(status, r.Resp.Body)), std::move(r.Json)};
}

// Uses the platform-wide token, so it calls FindToken directly: Prepare refuses that field as a
// project. The project header and the default headers are therefore not added.
StatusResult Client::FindProjectQuery(const Context& ctx, Headers& headers,
                                      std::chrono::milliseconds timeout, const AnyJSON& query) {
  auto text = query.Marshal();
  if (!text) return {400, std::unexpected(text.error()), {}};
  URL url{cfg_.Schema, cfg_.HostOf(Service::kSpm), "spm/project", "",
          EncodeQuery({{"query", *text}})};
  auto tok = FindToken(ctx, kBaseToken);
  if (!tok) {
    // With no platform-wide token stored, the answer is an empty success and no request is sent.
    if (tok.error().code() == errors::Code::kNil) return {200, {}, {}};
    return {400, std::unexpected(tok.error()), {}};
  }
  SetAuthorization(headers, *tok);
  std::optional<std::chrono::milliseconds> limit;
  // Zero or a negative timeout sets no limit here, and the configured Timeout is not consulted;
  // the context's deadline still applies.
  if (timeout.count() > 0) limit = timeout;
  RespResult r = Exchange(ctx, "GET", url, headers, nullptr, limit);
  // Failures from here on give 500, whereas those before the request give 400.
  if (!r.Err) return {500, std::move(r.Err), {}};
  if (r.Resp.StatusCode == 200) return {200, {}, std::move(r.Json)};
  return {r.Resp.StatusCode, Fail(RejectionError(r.Resp.StatusCode, r.Resp.Body)),
          std::move(r.Json)};
}

Result<Component<std::shared_ptr<Client>>> NewClient(std::shared_ptr<stores::redisdb::Client> cli,
                                                     Config cfg, UnixClock clock) {
  // The lambda shares ownership of the Redis client, keeping it alive as long as the reader. A
  // null one does not fail construction; each token read reports it instead.
  TokenReader read = [cli = std::move(cli)](const Context& ctx,
                                            const std::string& project) -> Result<std::string> {
    if (!cli) return Fail("no Redis client holds the tokens");
    return cli->HGet(ctx, kTokenHash, project);
  };
  auto c = std::make_shared<Client>(std::move(cfg), std::move(read), nullptr, std::move(clock));
  return Component<std::shared_ptr<Client>>{std::move(c), [] {}};
}

}  // namespace rowlark::service::api

#include "service/api/rest_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "service/api/encode.h"
#include "service/errors/response.h"
#include "service/init/redisdb/client.h"

namespace rowlark::service::api {
namespace {

constexpr char kTokenHash[] = "authToken";
constexpr char kProjectHeader[] = "x-request-project";
constexpr char kDefaultProject[] = "default";
constexpr char kBaseToken[] = "baseToken";
constexpr int64_t kExpiryMarginSeconds = 5;

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads an AuthToken from its stored JSON text. Member names match without regard to case and
// unknown members are ignored; a member of the wrong type is an error.
Result<AuthToken> ParseAuthToken(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return std::unexpected(v.error());
  AuthToken tok;
  if (v->is_null()) return tok;
  if (!v->is_object()) return Fail(fmt::format("cannot read a JSON {} as a token", v->type_name()));
  HeaderNameLess less;
  auto is = [&](std::string_view a, std::string_view b) { return !less(a, b) && !less(b, a); };
  for (const auto& [key, val] : v->items()) {
    if (val.is_null()) continue;
    if (is(key, "tokenType") || is(key, "accessToken")) {
      if (!val.is_string())
        return Fail(fmt::format("token member \"{}\" is a {}, not a string", key, val.type_name()));
      (is(key, "tokenType") ? tok.TokenType : tok.AccessToken) = val.get<std::string>();
    } else if (is(key, "expiresAt")) {
      if (!val.is_number())
        return Fail(fmt::format("token member \"{}\" is a {}, not a number", key, val.type_name()));
      double d = val.get<double>();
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
  headers.erase("Authorization");
  headers.emplace("Authorization", Authorization(tok));
}

}  // namespace

RestClient::RestClient(std::shared_ptr<init::redisdb::Client> cli, Config cfg, UnixClock clock)
    : Client(std::move(cfg)),
      cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      clock_(clock ? std::move(clock) : UnixClock(SystemUnixSeconds)) {}

Result<AuthToken> RestClient::ReadToken(const Context& ctx, const std::string& project) {
  auto text = cli_->HGet(ctx, kTokenHash, project);
  if (!text) {
    if (text.error().code() == errors::Code::kNil) return std::unexpected(text.error());
    return Fail(text.error().Wrap("token查询错误: "));
  }
  auto tok = ParseAuthToken(*text);
  if (!tok) return Fail(tok.error().Wrap("token解析错误: "));
  return tok;
}

Result<AuthToken> RestClient::FindToken(const Context& ctx, const std::string& project) {
  for (;;) {
    std::shared_ptr<std::promise<Result<AuthToken>>> lead;
    std::shared_future<Result<AuthToken>> flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = tokens_.find(project);
          it != tokens_.end() && clock_() + kExpiryMarginSeconds <= it->second.ExpiresAt) {
        return it->second;
      }
      if (auto it = reads_.find(project); it != reads_.end()) {
        flight = it->second;
      } else {
        lead = std::make_shared<std::promise<Result<AuthToken>>>();
        flight = lead->get_future().share();
        reads_.emplace(project, flight);
      }
    }
    if (lead) {
      // The one Redis read for this project; other projects are not held up by it.
      Result<AuthToken> tok = ReadToken(ctx, project);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tok) tokens_.insert_or_assign(project, *tok);
        reads_.erase(project);
      }
      lead->set_value(tok);
      return tok;
    }
    // Someone else reads it: wait for that read, within this caller's own deadline.
    while (flight.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
    }
    Result<AuthToken> shared = flight.get();
    // The reader's own context ended its read: this caller's may still allow one.
    const bool readers_context = !shared && (shared.error().code() == errors::Code::kCanceled ||
                                             shared.error().code() == errors::Code::kTimeout);
    if (readers_context && !ctx.Done()) continue;
    return shared;
  }
}

Status RestClient::PrepareHeaders(const Context& ctx, Headers& headers, const AuthToken* token) {
  return Prepare(ctx, headers, Defaults::kKeepCaller, token);
}

Status RestClient::Prepare(const Context& ctx, Headers& headers, Defaults defaults,
                           const AuthToken* token) {
  auto it = headers.find(kProjectHeader);
  if (it == headers.end()) it = headers.emplace(kProjectHeader, kDefaultProject).first;
  auto tok = token != nullptr ? Result<AuthToken>(*token) : FindToken(ctx, it->second);
  if (!tok) return std::unexpected(tok.error());
  for (const auto& [name, value] : headers_) {
    if (defaults == Defaults::kReplaceCaller) headers.erase(name);
    headers.emplace(name, value);  // keeps a caller's value of the same name
  }
  SetAuthorization(headers, *tok);
  return {};
}

std::optional<std::chrono::milliseconds> RestClient::RequestTimeout() const {
  if (config().Timeout < 0) return std::nullopt;
  // Far beyond any real limit, and small enough to count in milliseconds.
  constexpr int64_t kMaxSeconds = 1'000'000'000;
  return std::chrono::seconds(std::min(config().Timeout, kMaxSeconds));
}

RespResult RestClient::Exchange(const Context& ctx, const char* method, const URL& url,
                                const Headers& headers, const Body* data,
                                std::optional<std::chrono::milliseconds> timeout, Json& result) {
  HttpRequest req{method, url.String(), &headers, std::nullopt, timeout, MaxReplyBytes()};
  if (data) {
    auto bytes = data->Bytes();
    if (!bytes) return {{}, std::unexpected(bytes.error())};
    req.body = std::move(*bytes);
  }
  auto resp = transport_.Do(ctx, req);
  if (!resp) return {{}, std::unexpected(resp.error())};
  RespResult out{std::move(*resp), {}};
  int status = out.Resp.StatusCode;
  if (status >= 200 && status <= 299 && status != 204) {
    auto ct = out.Resp.Header.find("Content-Type");
    if (ct != out.Resp.Header.end() && IsJSONType(ct->second)) {
      auto v = json::Unmarshal(out.Resp.Body);
      if (!v) {
        out.Err = std::unexpected(v.error());
      } else {
        result = std::move(*v);
      }
    }
  }
  return out;
}

RespResult RestClient::Send(const Context& ctx, const char* method, const URL& url,
                            Headers& headers, const Body* data, Json& result) {
  if (auto ok = PrepareHeaders(ctx, headers, nullptr); !ok) return {{}, std::unexpected(ok.error())};
  return Exchange(ctx, method, url, headers, data, RequestTimeout(), result);
}

Status RestClient::Judge(RespResult r) {
  if (!r.Err) return r.Err;
  int status = r.Resp.StatusCode;
  if (status >= 200 && status <= 204) return {};
  return Fail(RejectionError(status, r.Resp.Body));
}

Status RestClient::Get(const Context& ctx, const URL& url, Headers& headers, Json& result) {
  return Judge(GetResp(ctx, url, headers, result));
}
Status RestClient::Post(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                        Json& result) {
  return Judge(PostResp(ctx, url, headers, data, result));
}
Status RestClient::Put(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                       Json& result) {
  return Judge(PutResp(ctx, url, headers, data, result));
}
Status RestClient::Patch(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                         Json& result) {
  return Judge(PatchResp(ctx, url, headers, data, result));
}
Status RestClient::Delete(const Context& ctx, const URL& url, Headers& headers, Json& result) {
  return Judge(DeleteResp(ctx, url, headers, result));
}
RespResult RestClient::GetResp(const Context& ctx, const URL& url, Headers& headers, Json& result) {
  return Send(ctx, "GET", url, headers, nullptr, result);
}
RespResult RestClient::PostResp(const Context& ctx, const URL& url, Headers& headers,
                                const Body& data, Json& result) {
  return Send(ctx, "POST", url, headers, &data, result);
}
RespResult RestClient::PutResp(const Context& ctx, const URL& url, Headers& headers,
                               const Body& data, Json& result) {
  return Send(ctx, "PUT", url, headers, &data, result);
}
RespResult RestClient::PatchResp(const Context& ctx, const URL& url, Headers& headers,
                                 const Body& data, Json& result) {
  return Send(ctx, "PATCH", url, headers, &data, result);
}
RespResult RestClient::DeleteResp(const Context& ctx, const URL& url, Headers& headers,
                                  Json& result) {
  return Send(ctx, "DELETE", url, headers, nullptr, result);
}

Result<std::string> RestClient::DriverConfig(const Context& ctx, Headers& headers,
                                             std::string_view driverId,
                                             std::string_view serviceId) {
  auto driver = EscapePathValue(driverId);
  if (!driver) return std::unexpected(driver.error());
  auto service = EscapePathValue(serviceId);
  if (!service) return std::unexpected(service.error());
  if (auto ok = Prepare(ctx, headers, Defaults::kReplaceCaller); !ok)
    return std::unexpected(ok.error());
  URL url{config().Schema, config().HostOf(Service::kDriver),
          fmt::format("driver/driver/{}/{}/config", driverId, serviceId),
          fmt::format("driver/driver/{}/{}/config", *driver, *service), ""};
  auto resp = transport_.Do(ctx, HttpRequest{"GET", url.String(), &headers, std::nullopt,
                                             RequestTimeout(), MaxReplyBytes()});
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) {
    return Fail(fmt::format("请求状态:{},响应:{}", resp->StatusCode, TrimSpace(resp->Body)));
  }
  return std::move(resp->Body);
}

StatusResult RestClient::FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id,
                                          Json& result) {
  auto seg = EscapePathValue(id);
  if (!seg) return {400, std::unexpected(seg.error())};
  if (auto ok = Prepare(ctx, headers, Defaults::kKeepCaller); !ok)
    return {400, std::unexpected(ok.error())};
  URL url{config().Schema, config().HostOf(Service::kFlow), fmt::format("flow/flowTask/{}", id),
          fmt::format("flow/flowTask/{}", *seg), ""};
  RespResult r = Exchange(ctx, "GET", url, headers, nullptr, RequestTimeout(), result);
  if (!r.Err) return {400, std::move(r.Err)};
  int status = r.Resp.StatusCode;
  if (status >= 200 && status <= 204) return {status, {}};
  return {status, Fail(RejectionError(status, r.Resp.Body))};
}

StatusResult RestClient::FindProjectQuery(const Context& ctx, Headers& headers,
                                          std::chrono::milliseconds timeout, const AnyJSON& query,
                                          Json& result) {
  auto text = query.Marshal();
  if (!text) return {400, std::unexpected(text.error())};
  URL url{config().Schema, config().HostOf(Service::kSpm), "spm/project", "",
          EncodeQuery({{"query", *text}})};
  auto tok = FindToken(ctx, kBaseToken);
  if (!tok) {
    if (tok.error().code() == errors::Code::kNil) return {200, {}};
    return {400, std::unexpected(tok.error())};
  }
  SetAuthorization(headers, *tok);
  std::optional<std::chrono::milliseconds> limit;
  if (timeout.count() > 0) limit = timeout;
  RespResult r = Exchange(ctx, "GET", url, headers, nullptr, limit, result);
  if (!r.Err) return {500, std::move(r.Err)};
  if (r.Resp.StatusCode == 200) return {200, {}};
  return {r.Resp.StatusCode, Fail(RejectionError(r.Resp.StatusCode, r.Resp.Body))};
}

Result<Component<std::shared_ptr<Client>>> NewClient(std::shared_ptr<init::redisdb::Client> cli,
                                                     Config cfg, UnixClock clock) {
  std::shared_ptr<Client> c =
      std::make_shared<RestClient>(std::move(cli), std::move(cfg), std::move(clock));
  return Component<std::shared_ptr<Client>>{std::move(c), [] {}};
}

}  // namespace rowlark::service::api

// The one implementation of Client: tokens from the Redis hash "authToken" (kept in a table until
// five seconds before they expire), requests over the HTTP layer of http.h.
//
// Thread-safety: shared by every job. The lock guards the token table only and is never held across
// I/O: one Redis read per project runs at a time, and the callers that need that project's token
// meanwhile wait for it (each within its own deadline), while other projects go on. Settings and
// default headers never change after construction; requests run in parallel.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/api/client.h"
#include "service/api/http.h"

namespace rowlark::service::api {

class RestClient final : public Client {
 public:
  RestClient(std::shared_ptr<init::redisdb::Client> cli, Config cfg, UnixClock clock);

  // The client's own lock (the one guarding the token table).
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  Result<AuthToken> FindToken(const Context& ctx, const std::string& project) override;

  // The project header ("default" when absent), the default headers (a caller's own value kept),
  // Authorization.
  [[nodiscard]] Status PrepareHeaders(const Context& ctx, Headers& headers,
                                      const AuthToken* token) override;

  Status Get(const Context& ctx, const URL& url, Headers& headers, Json& result) override;
  Status Post(const Context& ctx, const URL& url, Headers& headers, const Body& data,
              Json& result) override;
  Status Put(const Context& ctx, const URL& url, Headers& headers, const Body& data,
             Json& result) override;
  Status Patch(const Context& ctx, const URL& url, Headers& headers, const Body& data,
               Json& result) override;
  Status Delete(const Context& ctx, const URL& url, Headers& headers, Json& result) override;
  RespResult GetResp(const Context& ctx, const URL& url, Headers& headers, Json& result) override;
  RespResult PostResp(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                      Json& result) override;
  RespResult PutResp(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                     Json& result) override;
  RespResult PatchResp(const Context& ctx, const URL& url, Headers& headers, const Body& data,
                       Json& result) override;
  RespResult DeleteResp(const Context& ctx, const URL& url, Headers& headers,
                        Json& result) override;

  Result<std::string> DriverConfig(const Context& ctx, Headers& headers, std::string_view driverId,
                                   std::string_view serviceId) override;
  StatusResult FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id,
                                Json& result) override;
  StatusResult FindProjectQuery(const Context& ctx, Headers& headers,
                                std::chrono::milliseconds timeout, const AnyJSON& query,
                                Json& result) override;

 private:
  enum class Defaults { kKeepCaller, kReplaceCaller };
  // Steps common to every request: project header, token, default headers, Authorization.
  [[nodiscard]] Status Prepare(const Context& ctx, Headers& headers, Defaults defaults,
                               const AuthToken* token = nullptr);
  // Sends and decodes a JSON reply of a 2xx status (not 204) into `result`.
  [[nodiscard]] RespResult Exchange(const Context& ctx, const char* method, const URL& url,
                                    const Headers& headers, const Body* data,
                                    std::optional<std::chrono::milliseconds> timeout, Json& result);
  [[nodiscard]] RespResult Send(const Context& ctx, const char* method, const URL& url,
                                Headers& headers, const Body* data, Json& result);
  [[nodiscard]] Status Judge(RespResult r);
  std::optional<std::chrono::milliseconds> RequestTimeout() const;
  int64_t MaxReplyBytes() const { return config().MaxReplyBytes > 0 ? config().MaxReplyBytes : 0; }

  std::mutex mu_;
  std::shared_ptr<init::redisdb::Client> cli_;
  const Headers headers_;
  // The stored token of a project, read from Redis and parsed; no lock held.
  [[nodiscard]] Result<AuthToken> ReadToken(const Context& ctx, const std::string& project);

  std::map<std::string, AuthToken> tokens_;  // guarded by mu_
  // Redis reads in flight, by project; guarded by mu_.
  std::map<std::string, std::shared_future<Result<AuthToken>>> reads_;
  UnixClock clock_;
  Transport transport_;
};

}  // namespace rowlark::service::api

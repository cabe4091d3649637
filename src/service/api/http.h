// The HTTP layer of the REST client, on libcurl. Connections are kept alive: finished easy handles
// go back to a small pool and keep their connection caches. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::api {

// "x-request-project" -> "X-Request-Project". A name holding a character that is not allowed in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// application/json, text/json, and application or text subtypes ending in "+json" or beginning
// with "json-"; any case; parameters allowed.
bool IsJSONType(std::string_view content_type);

// Leading and trailing white space (ASCII and Unicode) removed.
std::string_view TrimSpace(std::string_view s);

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  const Headers* headers = nullptr;
  std::optional<std::string> body;
  // Whole-request limit; nullopt: none (the context's deadline still applies).
  std::optional<std::chrono::milliseconds> timeout;
  // A reply body larger than this fails the request instead of being read on; 0: no limit.
  int64_t maxBodyBytes = 0;
};

class Transport final : public Sender {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole reply. A header with CR, LF or NUL in its value, or a
  // name that is not a valid header name, is refused before anything is sent. Transport failures
  // read `Get "url": cause`; a body beyond maxBodyBytes reads
  // `Get "url": the reply is larger than N bytes`.
  Result<Response> Do(const Context& ctx, const HttpRequest& req) override;

 private:
  [[nodiscard]] Result<Response> Send(const Context& ctx, const HttpRequest& req);
  void* Acquire();
  void Release(void* handle);

  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);
};

}  // namespace rowlark::service::api

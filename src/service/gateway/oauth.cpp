/*
 * Obtains the bearer token that PrepareCall attaches to requests. Token returns the kept one while
 * it is fresh; otherwise it runs Fetch through the single flight, which posts the client
 * credentials with curl and checks the JSON answer, and then stores token and renewal time under
 * mu_. Failures leave here as TokenError, so callers see one form of error whichever step broke.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "service/context/owned.h"
#include "service/gateway/internal.h"
#include "service/util/json/json.h"

namespace rowlark::service::gateway {
namespace {

constexpr std::chrono::milliseconds kTokenRequestLimit{10000};

// Called by curl: a failure to keep the bytes ends the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) noexcept {
  // curl is C code that an exception must not unwind through, so a failed allocation turns into a
  // short count.
  try {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  } catch (...) {
    return 0;
  }
}

std::string FormField(CURL* curl, std::string_view name, const std::string& value) {
  // Escaping keeps a value from breaking the form apart: a secret "a&b" is sent as "a%26b" instead
  // of starting a new field.
  char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  std::string field = fmt::format("{}={}", name, escaped ? escaped : "");
  curl_free(escaped);
  return field;
}

Error TokenError(std::string_view cause) {
  // The text says Unauthenticated, yet the code is kUnavailable, the same one StatusError gives an
  // unreachable gateway.
  return Error(fmt::format("rpc error: code = Unauthenticated desc = oauth token: {}", cause),
               errors::Code::kUnavailable);
}

struct Fetched {
  std::string token;
  // Zero means that the server named no lifetime.
  std::chrono::seconds expiresIn{0};
};

Result<Fetched> Fetch(const OAuthOptions& o, std::chrono::milliseconds limit) {
  Owned<CURL, curl_easy_cleanup> handle(curl_easy_init());
  if (!handle) return Fail(TokenError("cannot create an HTTP handle"));
  CURL* curl = handle.get();
  std::string body = fmt::format("{}&{}&{}&{}", FormField(curl, "grant_type", "client_credentials"),
                                 FormField(curl, "client_id", o.clientId),
                                 FormField(curl, "client_secret", o.clientSecret),
                                 FormField(curl, "audience", o.audience));
  std::string response;
  Owned<curl_slist, curl_slist_free_all> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  if (headers) headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  curl_easy_setopt(curl, CURLOPT_URL, o.authorizationServerUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // curl keeps only the pointer, so body must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // Zero would mean no time limit to curl, so a remainder rounded down to 0 ms becomes 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  // Keeps curl from using signals for its timeouts, which is unfit for a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  long httpStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);

  if (rc != CURLE_OK) return Fail(TokenError(curl_easy_strerror(rc)));
  // curl reports success for a 401 or 500 too, since the transfer itself worked, so the status
  // needs its own check.
  if (httpStatus < 200 || httpStatus > 299) {
    return Fail(TokenError(fmt::format("the authorization server answered {}", httpStatus)));
  }
  // The answer carries the token: an error says where it is malformed, not what it holds.
  auto doc = json::UnmarshalSecret(response);
  if (!doc) return Fail(TokenError(doc.error().Message()));
  const json::Value& v = *doc;
  // The order matters: each test makes the next one valid. An empty token is refused because Kept
  // reads an empty token_ as none.
  if (!v.is_object() || !v.contains("access_token") || !v["access_token"].is_string() ||
      v["access_token"].get_ref<const std::string&>().empty()) {
    return Fail(TokenError("the answer holds no access_token"));
  }
  Fetched f;
  f.token = v["access_token"].get<std::string>();
  if (v.contains("expires_in") && v["expires_in"].is_number()) {
    f.expiresIn = std::chrono::seconds(static_cast<int64_t>(v["expires_in"].get<double>()));
  }
  return f;
}

}  // namespace

std::optional<std::string> TokenSource::Kept() {
  std::lock_guard lock(mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < renewAt_) return token_;
  return std::nullopt;
}

Result<std::string> TokenSource::Token(const Context& ctx) {
  if (auto kept = Kept()) return *kept;
  auto fetch = [&]() -> Result<std::string> {
    // Looks again, because another fetch may have finished between the first look and this one's
    // start.
    if (auto kept = Kept()) return *kept;
    // The one request to the authorization server, made without the lock.
    std::chrono::milliseconds limit = kTokenRequestLimit;
    if (auto remaining = ctx.Remaining()) {
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(*remaining));
    }
    // Taken before the request, so the time it needs counts against the lifetime and renewal comes
    // early rather than late.
    auto now = std::chrono::steady_clock::now();
    auto fetched = Fetch(options_, limit);
    if (!fetched) return std::unexpected(fetched.error());
    std::lock_guard lock(mu_);
    token_ = fetched->token;
    // A short-lived token is renewed half-way; one without a lifetime serves this call only.
    auto life = fetched->expiresIn;
    // With a margin of 30 s, a life of 3600 s renews after 3570 s and a life of 20 s after 10 s. A
    // life of 0 gives now, so Kept will not return that token.
    renewAt_ = life > options_.refreshMargin ? now + life - options_.refreshMargin : now + life / 2;
    return fetched->token;
  };
  return fetches_.Do(ctx, {}, fetch, [](const Error& waited) {
    return TokenError(fmt::format("waiting for the token: {}", waited.Message()));
  });
}

}  // namespace rowlark::service::gateway

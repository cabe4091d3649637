/*
 * Sends one HTTP request through libcurl and collects the whole reply in memory. Do times the call
 * and reports it to the metrics; Send does the work: it checks headers and context, borrows an
 * easy handle from a pool guarded by a mutex, sets its options, runs it and gives it back before
 * judging the result. While curl runs, it calls OnHeader, OnBody and OnProgress on the same
 * thread, and these share one Exchange on Send's stack. They stop a transfer through their return
 * value and leave the reason in the Exchange or the context, which Send consults before curl's own
 * error code.
 */
#include "service/api/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "service/context/owned.h"
#include "service/ops/metrics.h"
#include "service/util/mutex.h"

namespace rowlark::service::api {
namespace {

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  // The parameter is unsigned because isalnum is undefined for negative values, which a plain char
  // above 0x7F could be.
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "GET" -> "Get", as transport errors name the operation.
std::string OpName(std::string_view method) {
  std::string out = Lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Rejects what would break the header lines built in Send: a CR or LF in a value would start
// another line, and a NUL would cut the C string given to curl.
Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return Fail(fmt::format("invalid header name \"{}\"", name), errors::Code::kInvalidArgument);
    }
    // The length 3 is given explicitly, as the NUL would otherwise end the literal after two
    // characters.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(fmt::format("invalid value of header \"{}\": CR, LF and NUL are not allowed",
                              CanonicalHeaderKey(name)),
                  errors::Code::kInvalidArgument);
    }
  }
  return {};
}

// State of one transfer, shared by Send and the callbacks. The context pointer is borrowed and
// stays valid because Send waits for the transfer to end.
struct Exchange {
  const Context* ctx = nullptr;
  Response resp;
  bool kept = true;  // false when a callback could not keep what curl handed it
  // 0 or less means no limit.
  int64_t maxBody = 0;
  bool tooLarge = false;
};

// The callbacks below are called by curl: a failure ends the transfer instead of unwinding
// through C code, and the call reports it.
size_t OnBody(char* data, size_t size, size_t n, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  // Tested before appending, so the body never grows past the limit. With a limit of 14 and 10
  // bytes held, 4 more are accepted and 5 end the transfer.
  if (ex->maxBody > 0 && ex->resp.Body.size() + size * n > static_cast<uint64_t>(ex->maxBody)) {
    ex->tooLarge = true;
    return 0;  // ends the transfer
  }
  try {
    ex->resp.Body.append(data, size * n);
    return size * n;
  } catch (...) {
    ex->kept = false;
    return 0;
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  try {
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      ex->resp.Header.clear();  // a new reply (after 100 Continue or a redirect)
      return size * n;
    }
    // Splits at the first colon, so a value may contain colons itself. The blank line that ends
    // the headers has none and is skipped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = CanonicalHeaderKey(TrimSpace(line.substr(0, colon)));
      std::string value(TrimSpace(line.substr(colon + 1)));
      ex->resp.Header.emplace(std::move(name),
                              std::move(value));  // the first of repeated names wins
    }
    return size * n;
  } catch (...) {
    ex->kept = false;
    return 0;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  try {
    // A nonzero result makes curl abort, which is how a cancelled context ends a running request.
    // Send then reports the context's error.
    return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// A peer that is down, restarting or too slow is worth trying again later; other failures are not.
errors::Code TransportCode(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return errors::Code::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return errors::Code::kUnavailable;
    default:
      return errors::Code::kUnknown;
  }
}

// Decodes one UTF-8 rune at s[i]; returns its length (1 for an invalid byte) and the code point.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length; 0 marks a stray continuation byte or an impossible lead
  // byte.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80 and then 0x2028,
    // the line separator.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name with any other character is returned unchanged. Otherwise "x-request-PROJECT" becomes
  // "X-Request-Project".
  if (!std::all_of(out.begin(), out.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool IsJSONType(std::string_view content_type) {
  // Parameters are cut off before trimming, so "application/json ; charset=utf-8" still compares
  // as "application/json".
  std::string ct = Lower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  size_t slash = ct.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type(ct.data(), slash);
  // The view is taken over ct itself; calling substr on the string would return a temporary and
  // leave the view dangling.
  std::string_view sub = std::string_view(ct).substr(slash + 1);
  if (type != "application" && type != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

// Returns a view into the caller's bytes, which must outlive it. Invalid bytes decode to U+FFFD,
// which is not a space, so they stop the trimming and are kept.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t n = DecodeRune(s, begin, cp);
    if (!IsSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && end - start < 4)
      --start;
    char32_t cp;
    size_t n = DecodeRune(s, start, cp);
    // The rune found must end exactly at the end. For "x" followed by a lone 0x80, stepping back
    // reaches "x", whose length 1 falls short, so the last byte counts as invalid and is kept.
    if (start + n != end) {
      start = end - 1;
      cp = 0xFFFD;
    }
    if (!IsSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Transport::Transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees idle handles only, so no request may still be running when the transport is destroyed.
Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Hands out a handle for one request at a time, as an easy handle must not be used by two threads
// at once. The latest one returned goes first; a new one is created outside the lock, and may be
// null.
void* Transport::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// Resetting also drops the option pointers into Send's stack frame. It happens before the handle
// is back in the pool, while this thread alone holds it.
void Transport::Release(void* handle) {
  // reset keeps the handle's live connections and caches.
  curl_easy_reset(static_cast<CURL*>(handle));
  MutexLock lock(mu_);
  idle_.push_back(handle);
}

// The platform service a URL names: the first segment of its path ("table" for
// http://host/table/...), which the platform's routing fixes; "" when there is none.
static std::string_view ServiceOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash + 1);
  return rest.substr(0, rest.find_first_of("/?#"));
}

Result<Response> Transport::Do(const Context& ctx, const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  auto resp = Send(ctx, req);
  // Status 0 stands for a request without a reply, including one refused before anything was sent.
  ops::metrics::RestRequest(ServiceOf(req.url), resp ? resp->StatusCode : 0,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return resp;
}

Result<Response> Transport::Send(const Context& ctx, const HttpRequest& req) {
  static const Headers kNoHeaders;
  const Headers& headers = req.headers ? *req.headers : kNoHeaders;
  if (auto ok = CheckHeaders(headers); !ok) return std::unexpected(ok.error());
  auto fail = [&](std::string_view cause, errors::Code code) {
    return Fail(fmt::format("{} \"{}\": {}", OpName(req.method), req.url, cause), code);
  };
  if (ctx.Done()) return fail(ctx.Err()->Message(), ctx.Err()->code());

  Owned<curl_slist, curl_slist_free_all> list;
  auto add = [&](const std::string& line) {
    // curl copies the line and returns the head of the list, so the owner gives up the old head
    // first and then takes the result.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  bool has_accept = false;
  bool has_content_type = false;
  std::string content_type;
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Accept") has_accept = true;
    if (key == "Content-Type") {
      has_content_type = true;
      content_type = value;
    }
    // "Name;" is curl's way of sending a header with an empty value.
    add(value.empty() ? key + ";" : key + ": " + value);
  }
  // Without a caller's Accept, a JSON content type is asked for in return. Otherwise "Accept:"
  // with nothing after it removes the header curl would add by itself.
  if (!has_accept)
    add(has_content_type && IsJSONType(content_type) ? "Accept: " + content_type : "Accept:");
  if (!has_content_type) add("Content-Type:");  // no form type made up by curl
  add("Expect:");                               // the whole body goes at once

  std::optional<std::chrono::milliseconds> limit = req.timeout;
  if (auto rem = ctx.Remaining()) {
    // Rounded up and at least 1 ms, because curl reads 0 as no timeout: 0.3 ms left becomes 1, not
    // unlimited.
    auto ms = std::max<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(*rem), std::chrono::milliseconds(1));
    if (!limit || ms < *limit) limit = ms;
  }

  // The handle goes back to the pool on every path.
  auto release = [this](CURL* handle) { Release(handle); };
  std::unique_ptr<CURL, decltype(release)> lease(static_cast<CURL*>(Acquire()), release);
  if (!lease) return fail("cannot create an HTTP handle", errors::Code::kInternal);
  CURL* h = lease.get();
  Exchange ex;
  ex.ctx = &ctx;
  ex.maxBody = req.maxBodyBytes;
  char err_buf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Any other scheme, such as file, fails the request.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err_buf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // curl calls the progress callback only when this is switched off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
  // Refuses a reply by its declared length before the body is read; OnBody covers replies that
  // declare none.
  if (req.maxBodyBytes > 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBodyBytes));
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.body) {
    static const char kEmpty[] = "";
    // The explicit size lets the body contain NUL bytes. curl does not copy the data, so the
    // request must stay alive until the transfer ends; an empty string stands in for no body, as
    // null would make curl read from its input callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : kEmpty);
    // POSTFIELDS turns the request into a POST, so PUT, PATCH and others only replace the verb
    // afterwards.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status is read first, since the reset clears it and another thread may take the handle at
  // once.
  lease.reset();

  if (rc != CURLE_OK) {
    // Comes first because a cancelled or expired context shows up in curl as an abort or a
    // timeout.
    if (auto cerr = ctx.Err()) return fail(cerr->Message(), cerr->code());
    if (!ex.kept) return fail("the reply could not be kept in memory", errors::Code::kInternal);
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(fmt::format("the reply is larger than {} bytes", req.maxBodyBytes),
                  errors::Code::kInvalidArgument);
    }
    std::string cause = err_buf[0] ? std::string(err_buf) : std::string(curl_easy_strerror(rc));
    return fail(cause, TransportCode(rc));
  }
  // Any HTTP status counts as a reply here, 404 and 500 included; judging it is left to the
  // caller.
  ex.resp.StatusCode = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace rowlark::service::api

// One records request, like with like: the floor worker's curl call (one handle per thread, five
// options) with rowlark's extras added one at a time (progress callback, header callback, the
// handle reset between requests, the error buffer and protocol list), and Transport::Do itself.
// Against the in-process HTTP double; CPU time is the whole process's (the double's included,
// which is the same for every variant).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>

#include "service/api/http.h"
#include "service/ops/metrics.h"
#include "support/http/http_double.h"

namespace rowlark::service::api {
namespace {

support::http::HttpDouble& Http() {
  static support::http::HttpDouble* http = [] {
    auto* h = new support::http::HttpDouble();
    std::string body = "[";
    for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"id":"1","status":1,"name":"pump"})");
    h->SetReply(support::http::Reply{200, body + "]", "application/json", {}});
    return h;
  }();
  return *http;
}

std::string Url() {
  return "http://" + Http().Host() + "/table/data/t1/ext_pump?query=%7B%22limit%22%3A10%7D";
}

size_t OnBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// rowlark's header handling: each line's name canonicalised, the value trimmed, kept in a map.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) return size * n;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace(CanonicalHeaderKey(TrimSpace(line.substr(0, colon))),
                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

enum Extra : int64_t {
  kProgress = 1,
  kHeaders = 2,
  kReset = 4,
  kErrorBufferAndProtocols = 8,
};

// Arg: a mask of Extra.
void BM_Curl(benchmark::State& state) {
  const int64_t extra = state.range(0);
  const std::string url = Url();
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE];
  size_t n = 0;
  for (auto _ : state) {
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Authorization: Bearer t");
    list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Request-Type: service");
    list = curl_slist_append(list, "X-Request-Project: demo");
    std::string body;
    std::map<std::string, std::string> headers;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    if (extra & kProgress) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (extra & kHeaders) {
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
    }
    if (extra & kErrorBufferAndProtocols) {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    curl_slist_free_all(list);
    if (extra & kReset) curl_easy_reset(h);
    if (++n % 4096 == 0) Http().Clear();
  }
  curl_easy_cleanup(h);
}
BENCHMARK(BM_Curl)
    ->Arg(0)
    ->Arg(kProgress)
    ->Arg(kHeaders)
    ->Arg(kReset)
    ->Arg(kErrorBufferAndProtocols)
    ->Arg(kProgress | kHeaders | kReset | kErrorBufferAndProtocols)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TransportDo(benchmark::State& state) {
  Transport transport;
  const Headers headers{{"Authorization", "Bearer t"},
                        {"Content-Type", "application/json"},
                        {"Request-Type", "service"},
                        {"X-Request-Project", "demo"}};
  HttpRequest req;
  req.method = "GET";
  req.url = Url();
  req.headers = &headers;
  req.timeout = std::chrono::seconds(30);
  req.maxBodyBytes = 64 << 20;
  Context ctx = Context::Background();
  size_t n = 0;
  for (auto _ : state) {
    auto [call, cancel] = ctx.WithTimeout(std::chrono::seconds(60));
    if (!transport.Do(call, req)) state.SkipWithError("request failed");
    if (++n % 4096 == 0) Http().Clear();
  }
}
BENCHMARK(BM_TransportDo)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// What Transport::Do records after each request, alone, for a service and status seen before.
void BM_RestRequestMetrics(benchmark::State& state) {
  for (auto _ : state) ops::metrics::RestRequest("table", 200, 0.002);
}
BENCHMARK(BM_RestRequestMetrics);

}  // namespace
}  // namespace rowlark::service::api

BENCHMARK_MAIN();

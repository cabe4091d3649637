// Round trips of the job's REST call (FindExtQuery) against the in-process HTTP double, with the
// token taken from the client's table, from 1 and 4 threads; and the URL encoders alone.
// Needs ROWLARK_REDIS_ADDR (scripts/test-servers start redis).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "service/api/client.h"
#include "service/api/encode.h"
#include "service/stores/redisdb/client.h"
#include "support/http/http_double.h"

namespace rowlark::service::api {
namespace {

// Times FindExtQuery over HTTP and EncodeQuery by itself. The first call to F() builds the one
// Fixture, which stores a token in Redis, creates the client and gives the HTTP double a fixed
// reply; the benchmark threads then share it. A missing address or a failed Redis setup ends the
// process with status 1. The encoder benchmark does not call F(), so it runs without Redis.
struct Fixture {
  // Declared before the client and so destroyed after it, as members go in reverse order.
  support::http::HttpDouble http;
  std::shared_ptr<stores::redisdb::Client> redis;
  std::shared_ptr<Client> client;

  Fixture() {
    const char* addr = std::getenv("ROWLARK_REDIS_ADDR");
    if (addr == nullptr) {
      std::fprintf(stderr, "ROWLARK_REDIS_ADDR is not set (scripts/test-servers start redis)\n");
      std::exit(1);
    }
    config::Redis settings;
    settings.Addrs = std::vector<std::string>{addr};
    auto r = stores::redisdb::NewRedisDB(settings);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      std::exit(1);
    }
    redis = r->component;
    (void)redis->HSet(
        Context::Background(), "authToken",
        {{"bench", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"}});
    client = NewClient(redis, Config{"http", http.Host(), 5})->component;
    http.SetReply(support::http::Reply{
        200, R"([{"id":"1","status":1,"name":"pump"}])", "application/json", {}});
  }
};

// Initialisation of a local static is thread-safe: with 4 threads one builds the fixture and the
// others wait for it.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FindExtQuery(benchmark::State& state) {
  Fixture& f = F();
  json::Ordered query;
  query["filter"] = json::Ordered{{"status", 1}};
  query["limit"] = 10;
  Context ctx = Context::Background();
  for (auto _ : state) {
    // Built in each pass, so its cost is counted, unlike the query's. The value "bench" matches
    // the field under which the fixture stored the token.
    Headers h{{"x-request-project", "bench"}};
    auto records = f.client->FindExtQuery(ctx, h, "ext_pump", query);
    if (!records) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindExtQuery)->Threads(1)->Threads(4)->UseRealTime();

void BM_EncodeQuery(benchmark::State& state) {
  std::string text =
      R"({"filter":{"createTime":{"$gte":"2024-01-01 00:00:00","$lt":"2024-01-02 00:00:00"}},"limit":10})";
  for (auto _ : state) benchmark::DoNotOptimize(EncodeQuery({{"query", text}}));
}
BENCHMARK(BM_EncodeQuery);

}  // namespace
}  // namespace rowlark::service::api

BENCHMARK_MAIN();

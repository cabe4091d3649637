// HGET round trips through the shared client, as the handler threads make them: one server and
// the cluster, 1 and 4 threads. Needs the test servers (scripts/test-servers start redis, then
// source $BUILD_DIR/test-servers/env). The "ops/s" counter is the figure to read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "service/stores/redisdb/client.h"

namespace rowlark::service::stores::redisdb {
namespace {

constexpr const char* kKey = "rowlark-bench:project/table";
constexpr const char* kField = "worksheet-1";

// One client per mode for the whole run, as the service holds one.
std::shared_ptr<Client> Shared(bool cluster, std::string* why) {
  static std::shared_ptr<Client> clients[2];
  static std::string errors[2];
  static std::once_flag once[2];
  std::call_once(once[cluster], [&] {
    const char* env = std::getenv(cluster ? "ROWLARK_REDIS_CLUSTER_ADDRS" : "ROWLARK_REDIS_ADDR");
    if (env == nullptr || *env == '\0') {
      errors[cluster] = "address variable not set: start the redis test servers and source env";
      return;
    }
    config::Redis settings;
    settings.Type = cluster ? "cluster" : "";
    std::vector<std::string> addrs;
    std::string all = env;
    for (size_t start = 0; start <= all.size();) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      addrs.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    settings.Addrs = addrs;
    auto built = NewRedisDB(settings);
    if (!built) {
      errors[cluster] = built.error().Message();
      return;
    }
    const std::string definition(2048, 'x');  // about the size of a worksheet definition
    if (auto ok = built->component->HSet(Context::Background(), kKey, {{kField, definition}});
        !ok) {
      errors[cluster] = ok.error().Message();
      return;
    }
    clients[cluster] = built->component;
  });
  *why = errors[cluster];
  return clients[cluster];
}

void BM_HGet(benchmark::State& state, bool cluster) {
  std::string why;
  auto client = Shared(cluster, &why);
  if (!client) {
    state.SkipWithError(why.c_str());
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto value = client->HGet(ctx, kKey, kField);
    if (!value) {
      state.SkipWithError(value.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_HGet, single, false)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_HGet, cluster, true)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace rowlark::service::stores::redisdb

BENCHMARK_MAIN();

// Reads of cached worksheet definitions (Redis HGET, plus JSON decoding for table::Get) from one
// and four threads sharing one Redis client, as the job handlers do. Needs ROWLARK_REDIS_ADDR and
// ROWLARK_MONGO_URI (scripts/test-servers start redis mongo).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/stores/cache/cache.h"
#include "service/stores/cache/table/table.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::service::stores::cache {
namespace {

// Measures how fast one stored worksheet definition is read, as text through GetByDB and as a
// decoded value through table::Get. Shared() connects to both stores once and writes the
// definition before the first read. Both benchmarks hand a small read function to RunReads, which
// checks the setup, runs the timed loop and reports the rate. All threads use the same two
// clients, project and table id.
constexpr std::string_view kProject = "bench_cache";
constexpr std::string_view kTableID = "65a1b2c3d4e5f60718293a4b";

// When error is not empty the clients may be null, so it has to be checked before either is used.
struct Stores {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<mongodb::Client> mongo;
  std::string error;
};

// A definition of the usual size: 30 columns with their settings.
json::Value Definition() {
  // Every third column is a date: of the 30, i = 0, 3, ... 27 give 10 dates, and the other 20 are
  // texts.
  json::Value cols = json::Value::array();
  for (int i = 0; i < 30; ++i) {
    cols.push_back({{"id", "col" + std::to_string(i)},
                    {"name", "字段" + std::to_string(i)},
                    {"type", i % 3 == 0 ? "date" : "text"},
                    {"relate", {{"tableId", "t" + std::to_string(i)}, {"field", "name"}}}});
  }
  return {{"id", kTableID}, {"name", "设备巡检记录"}, {"schema", {{"cols", cols}}}};
}

// The setup runs once, on the first call, while other threads wait for it. A failure is kept in
// the result rather than thrown, so that each benchmark can report it through its own state.
Stores& Shared() {
  static Stores stores = [] {
    Stores s;
    const char* redis = std::getenv("ROWLARK_REDIS_ADDR");
    const char* mongo = std::getenv("ROWLARK_MONGO_URI");
    if (!redis || !mongo) {
      s.error = "ROWLARK_REDIS_ADDR and ROWLARK_MONGO_URI must be set";
      return s;
    }
    config::Redis rs;
    rs.Addrs = std::vector<std::string>{redis};
    rs.PoolSize = 8;
    auto r = redisdb::NewRedisDB(rs);
    config::Mongo ms;
    ms.Addr = mongo;
    ms.HeartbeatInterval = 10;
    auto m = mongodb::NewMongoDB(ms);
    if (!r || !m) {
      s.error = !r ? r.error().Message() : m.error().Message();
      return s;
    }
    s.redis = r->component;
    s.mongo = m->component;
    if (auto st = Update(Context::Background(), *s.redis, kProject, table::kTableName, kTableID,
                         Definition());
        !st)
      s.error = st.error().Message();
    return s;
  }();
  return stores;
}

// Runs `read` (returning an error text or empty) in the benchmark loop and reports reads/s.
template <typename Read>
void RunReads(benchmark::State& state, Read read) {
  Stores& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (std::string err = read(ctx, s); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  // The library adds up the threads' counts and divides by the measured time, which is wall time
  // here because of UseRealTime.
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_GetByDB(benchmark::State& state) {
  RunReads(state, [](const Context& ctx, Stores& s) -> std::string {
    auto text = GetByDB(ctx, *s.redis, *s.mongo, kProject, table::kTableName, kTableID);
    if (!text) return text.error().Message();
    benchmark::DoNotOptimize(text->size());
    return {};
  });
}

void BM_TableGet(benchmark::State& state) {
  RunReads(state, [](const Context& ctx, Stores& s) -> std::string {
    // A new value for each read, so that building and freeing the decoded definition is part of
    // the time.
    json::Value table;
    if (auto st = table::Get(ctx, *s.redis, *s.mongo, kProject, kTableID, table); !st)
      return st.error().Message();
    benchmark::DoNotOptimize(table.size());
    return {};
  });
}

BENCHMARK(BM_GetByDB)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_TableGet)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace rowlark::service::stores::cache

BENCHMARK_MAIN();

// Cost of evaluating one settings string, by the route it takes, on one thread and on four; a
// realistic mix of settings strings and the test corpus as a whole; a Moment.js call with cold
// caches, as a worker meets it; the process's memory with four isolates; and resident memory as
// 80,000 distinct format strings go by, which must stay level. Prints median and mean milliseconds
// per string (and the thread's CPU time, which a shared machine does not inflate). Targets: a pure
// expression at most 0.02 ms median, a remembered outcome at most 0.01 ms, the realistic mix at
// most 0.1 ms median per string; at most 200 MB of resident memory with four isolates alive.
// Programs that call anything run in a new context the first time (a few ms) and a string with a
// top-level declaration as the whole program text every time (tens of ms): no target, soundness
// first. BM_Eval/.../full gives the cost without tiers (every string in a new context).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <latch>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/flow/js/corpus.h"
#include "service/flow/js/engine.h"

namespace {

using rowlark::service::flow::js::Engine;

std::shared_ptr<Engine> MakeEngine(bool tiers) {
  rowlark::service::flow::js::Options options;
  options.tiers = tiers;
  auto made = Engine::Create(options);
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().Message().c_str());
    std::abort();
  }
  return *made;
}

Engine& SharedEngine() {
  static std::shared_ptr<Engine> engine = MakeEngine(true);
  return *engine;
}

Engine& UntieredEngine() {
  static std::shared_ptr<Engine> engine = MakeEngine(false);
  return *engine;
}

// What a task's settings hold, after their references are replaced: table names and titles, the
// select type, filter values (words, ids, time phrases, numbers, dates, a computed amount), now and
// then a Moment.js or Lodash call.
const std::vector<std::string> kRealisticMix = {
    "orders",
    "订单",
    "custom",
    "open",
    "今天",
    "1*2",
    "ws-custom",
    "dev-01-a",
    "昨天",
    "本周",
    "上月",
    "前3天",
    "newest",
    "100",
    "2021-12-31",
    "'2021-12-31 10:00:00'",
    "true",
    "状态正常",
    "5+1",
    "order_no",
    "node",
    "'open'",
    "最近7天",
    "10",
    "desc",
    "moment('2021-12-31 10:00:00').add(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
    "pump",
    "1号泵",
    "amount",
    "status",
    "orderTime",
    "3",
    "20",
    "asc",
    "所有",
    "'已完成'",
    "12.5",
    "device",
    "-1",
    "2021-01-01",
    "_.sum([1, 2, 3])",
    "Unit pump",
    "x-01",
    "启用",
    "false",
    "null",
    "0",
    "name",
    "title",
};

struct Case {
  const char* name;
  std::vector<std::string> sources;
};
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"pure-word", {"newest"}},
      {"pure-arithmetic", {"5+1"}},
      {"pure-date", {"2021-12-31"}},
      {"pure-text", {"'ws-custom'"}},
      {"syntax-error", {"Unit pump"}},
      {"bare-arrow", {"[3, 1, 2].map(x => x * 2).sort((a, b) => a - b)"}},
      {"moment", {"moment('2021-12-31 10:00:00').add(1, 'days').format('YYYY-MM-DD HH:mm:ss')"}},
      {"lodash", {"_.sum(_.map([{n: 1}, {n: 2}], 'n'))"}},
      // A top-level declaration: the whole program text in a new context, every time.
      {"declaration", {"var n = 2; n * 3"}},
      {"realistic-mix", kRealisticMix},
      {"corpus", rowlark::service::flow::js::testing::SettingsCorpus()},
  };
  return cases;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double StatusMB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  }
  return 0;
}

void BM_RssWithFourIsolates(benchmark::State& state) {
  for (auto _ : state) {
    Engine& engine = SharedEngine();
    std::latch evaluated(4), measured(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // Long enough for each isolate to reach its steady state of garbage and collections.
        for (int n = 0; n < 100; ++n) {
          for (const auto& c : Cases()) {
            if (c.sources.size() == 1) static_cast<void>(engine.Eval(c.sources[0]));
          }
        }
        evaluated.count_down();
        measured.wait();
      });
    }
    evaluated.wait();
    state.counters["rss_mb"] = StatusMB("VmRSS:");
    state.counters["peak_rss_mb"] = StatusMB("VmHWM:");
    measured.count_down();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_RssWithFourIsolates)->Iterations(1);

// range(0): the case; range(1): 1 with tiers, 0 every string in a new context with both libraries.
void BM_Eval(benchmark::State& state) {
  const Case& c = Cases()[state.range(0)];
  Engine& engine = state.range(1) != 0 ? SharedEngine() : UntieredEngine();
  for (const auto& source : c.sources)
    static_cast<void>(engine.Eval(source));  // isolate made, code warm
  std::vector<double> ms, cpu_ms;
  size_t next = state.thread_index() * 7;
  for (auto _ : state) {
    const std::string& source = c.sources[next++ % c.sources.size()];
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpuMs();
    auto value = engine.Eval(source);
    cpu_ms.push_back(ThreadCpuMs() - c0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(value);
  }
  using benchmark::Counter;
  state.counters["median_ms"] = Counter(Median(ms), Counter::kAvgThreads);
  state.counters["mean_ms"] = Counter(std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size(), Counter::kAvgThreads);
  // On a shared machine the wall clock also counts waiting for a core; the thread's CPU time does not.
  state.counters["cpu_median_ms"] = Counter(Median(cpu_ms), Counter::kAvgThreads);
  state.counters["cpu_mean_ms"] = Counter(
      std::accumulate(cpu_ms.begin(), cpu_ms.end(), 0.0) / cpu_ms.size(), Counter::kAvgThreads);
  state.SetLabel(std::string(c.name) + (state.range(1) != 0 ? "" : " full"));
}
void EvalArgs(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < static_cast<int64_t>(Cases().size()); ++i) b->Args({i, 1});
  for (const char* name : {"pure-word", "bare-arrow", "moment", "realistic-mix"}) {
    for (int64_t i = 0; i < static_cast<int64_t>(Cases().size()); ++i) {
      if (std::string_view(Cases()[i].name) == name) b->Args({i, 0});
    }
  }
}
BENCHMARK(BM_Eval)->Apply(EvalArgs)->Threads(1)->Threads(4)->MinTime(1.0)->UseRealTime();

// The bench's Moment.js call as a job meets it: after other work has pushed the engine's code and
// heap out of the caches (arg 1: 64 MB written between calls; arg 0: nothing in between), on an
// engine that has run it a few hundred times (interpreted, as in a worker's first thousands of
// jobs) or a few thousand (range(1) 1: optimised). range(2) 0: the call itself, which the engine
// answers without V8 when local time is UTC; 1: the same call with an ordinal in its format
// ("Do"), which always runs in V8. The thread's CPU time of the call alone.
void BM_MomentCallAfterOtherWork(benchmark::State& state) {
  const bool evict = state.range(0) != 0;
  auto engine = Engine::Create({});
  if (!engine) {
    state.SkipWithError(engine.error().Message().c_str());
    return;
  }
  const std::string call = state.range(2) == 0
      ? "moment('2026-12-15 00:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss')"
      : "moment('2026-12-15 00:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss Do')";
  for (int i = 0; i < (state.range(1) != 0 ? 3000 : 20); ++i) benchmark::DoNotOptimize((*engine)->Eval(call));
  std::vector<char> other(64 << 20);
  std::vector<double> cpu_ms;
  for (auto _ : state) {
    if (evict) {
      for (size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
    }
    const double c0 = ThreadCpuMs();
    benchmark::DoNotOptimize((*engine)->Eval(call));
    cpu_ms.push_back(ThreadCpuMs() - c0);
  }
  state.counters["cpu_median_ms"] = Median(cpu_ms);
}
BENCHMARK(BM_MomentCallAfterOtherWork)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(300);

// Distinct format strings, as when a format holds a device name: one thread's resident memory
// after every 10,000 of them (rss_mb_<k>k) must level off, since nothing a string does grows a
// structure that outlives it beyond its bound. "Do" keeps the call in V8.
void BM_DistinctFormats(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  auto engine = Engine::Create({});
  if (!engine) {
    state.SkipWithError(engine.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    std::thread([&] {
      for (int i = 1; i <= total; ++i) {
        const std::string call = "moment('2024-03-01').format('[device-" + std::to_string(i) + "] Do YYYY')";
        auto got = (*engine)->Eval(call);
        if (!got) {
          state.SkipWithError(got.error().Message().c_str());
          return;
        }
        if (i % 10000 == 0) {
          state.counters["rss_mb_" + std::to_string(i / 1000) + "k"] = StatusMB("VmRSS:");
          std::fprintf(stderr, "distinct formats: %d, resident %.1f MB\n", i, StatusMB("VmRSS:"));
        }
      }
    }).join();
  }
}
BENCHMARK(BM_DistinctFormats)->Arg(80000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = Engine::Create({});
    benchmark::DoNotOptimize(engine);
  }
  // The highest the process reached over every run above.
  state.counters["peak_rss_mb"] = StatusMB("VmHWM:");
}
BENCHMARK(BM_CreateEngine)->Iterations(5)->Unit(benchmark::kMillisecond);

// A handler thread's first job: its first library call, on a thread that made its isolate and
// long-lived contexts when it started (arg 1) or that makes them in that call (arg 0).
void BM_FirstCallOnANewThread(benchmark::State& state) {
  auto engine = Engine::Create({});
  if (!engine) {
    state.SkipWithError(engine.error().Message().c_str());
    return;
  }
  const bool warm = state.range(0) == 1;
  for (auto _ : state) {
    double seconds = 0;
    std::thread([&] {
      if (warm && !(*engine)->Warm()) return;
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize((*engine)->Eval("moment('2024-01-02').format('YYYY-MM-DD')"));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }).join();
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstCallOnANewThread)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of evaluating one settings string (a fresh context from the snapshot, the program, the
// conversion of its value), on one thread and on four; and the process's memory with four isolates.
// Prints median and mean milliseconds per string; the target is a median of at most 2.5 ms and at
// most 200 MB of resident memory with four isolates alive.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <latch>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/flow/js/engine.h"

namespace {

using rowlark::service::flow::js::Engine;

Engine& SharedEngine() {
  static std::shared_ptr<Engine> engine = [] {
    auto made = Engine::Create({});
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().Message().c_str());
      std::abort();
    }
    return *made;
  }();
  return *engine;
}

const char* const kSources[] = {
    "moment('2021-12-31 10:00:00').add(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
    "5+1",
    "Unit pump",  // fails: ReferenceError / SyntaxError path
    "[3, 1, 2].map(x => x * 2).sort((a, b) => a - b)",
};
const char* const kNames[] = {"moment", "arithmetic", "error", "arrow"};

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
      threads.emplace_back([&, i] {
        // Long enough for each isolate to reach its steady state of garbage and collections.
        for (int n = 0; n < 100; ++n) {
          for (const char* source : kSources) static_cast<void>(engine.Eval(source));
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

void BM_Eval(benchmark::State& state) {
  Engine& engine = SharedEngine();
  const char* source = kSources[state.range(0)];
  static_cast<void>(engine.Eval(source));  // this thread's isolate exists before timing
  std::vector<double> ms, cpu_ms;
  for (auto _ : state) {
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
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Eval)->DenseRange(0, 3)->Threads(1)->Threads(4)->MinTime(2.0)->UseRealTime();

void BM_CreateEngine(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = Engine::Create({});
    benchmark::DoNotOptimize(engine);
  }
  // The highest the process reached over every run above.
  state.counters["peak_rss_mb"] = StatusMB("VmHWM:");
}
BENCHMARK(BM_CreateEngine)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

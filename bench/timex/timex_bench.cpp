// Cost of resolving one time phrase and of rewriting a filter with ten time conditions.
// The task's debug lines go to /dev/null while a benchmark runs, so the figures include writing
// them but the report stays readable.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <benchmark/benchmark.h>

#include "app/bll/timephrase/timephrase.h"

namespace rowlark::app::bll {
namespace {

// Sends standard output to /dev/null for the lifetime of one object, so the timed code can print
// without mixing into the benchmark report. The phrase and rewrite benchmarks each hold one for
// their whole run, and the report's stream returns when they leave scope. A separate benchmark
// times only the query copy that the rewrite loop also pays for.
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered must reach the real output before descriptor 1 changes its target.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    // Flushed while descriptor 1 still points at /dev/null; otherwise leftover debug text would
    // come out in the report.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_ResolvePhrase(benchmark::State& state, const char* phrase) {
  QuietStdout quiet;
  // Read once, outside the loop, so every iteration resolves against the same instant.
  const timex::Time now = timex::Now();
  const rowlark::service::Context ctx = rowlark::service::Context::Background();
  const rowlark::service::flow::JobEnv env{ctx, timex::Reading{now}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(resolveTimePhrase(phrase, now, "bench", env));
  }
}
BENCHMARK_CAPTURE(BM_ResolvePhrase, fixed_this_week, "本周");
BENCHMARK_CAPTURE(BM_ResolvePhrase, past_days, "前3天");
BENCHMARK_CAPTURE(BM_ResolvePhrase, future_months_from_now, "后2月当前");
BENCHMARK_CAPTURE(BM_ResolvePhrase, current_quarter, "当前季度");
BENCHMARK_CAPTURE(BM_ResolvePhrase, date_text, "2024-03-01T08:00:00+08:00");
BENCHMARK_CAPTURE(BM_ResolvePhrase, not_a_phrase, "pump 1");

// The ten are d1, d2, both bounds of d3, d4, createTime, modifyTime and the three inside $or; name
// holds plain text.
json::Value TenConditionQuery() {
  return json::Unmarshal(R"({"filter":{
      "d1":"今天", "d2":"前3天", "d3":{"$gte":"后2周","$lt":"2024-03-01"}, "d4":"当前月",
      "name":"pump", "createTime":"上周", "modifyTime":{"$gte":"前2时当前"},
      "$or":[{"d1":"去年"}, {"$and":[{"createTime":"当前季度"}, {"d2":"后1年"}]}]},
    "limit":50})").value();
}

void BM_RewriteTenConditions(benchmark::State& state) {
  QuietStdout quiet;
  model::entity::ExcelColNameTypeExtMap columns;
  for (const char* key : {"d1", "d2", "d3", "d4"}) columns[key].Format = "date";
  columns["name"].DataType = "string";
  const json::Value query = TenConditionQuery();
  const rowlark::service::Context ctx = rowlark::service::Context::Background();
  for (auto _ : state) {
    json::Value q = query;  // each job walks its own copy
    const rowlark::service::flow::JobEnv env{ctx, timex::Clock::Process().Read()};
    RewriteTimePhrases(q, columns, env.time.now, "bench", env);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_RewriteTenConditions);

// Subtract this from BM_RewriteTenConditions to estimate the rewriting alone, since that loop
// copies the query too.
void BM_CopyTenConditionQuery(benchmark::State& state) {
  const json::Value query = TenConditionQuery();
  for (auto _ : state) {
    json::Value q = query;
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_CopyTenConditionQuery);

}  // namespace
}  // namespace rowlark::app::bll

BENCHMARK_MAIN();

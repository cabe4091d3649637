// A job's variables on their way through the service: read from the job, looked up by the
// settings' references, written back in the completion. Large variables show what each step costs.
//   build/bench/flow_bench
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "service/flow/job/flow.h"
#include "service/flow/template/path.h"

namespace {

namespace flow = rowlark::service::flow;
namespace json = rowlark::service::json;

// About `kilobytes` KB of variables: members m0, m1, ... each a small record.
std::string Variables(int kilobytes, std::string_view project = R"("p1")") {
  std::string text = fmt::format(R"({{"#project":{})", project);
  for (int i = 0; static_cast<int>(text.size()) < kilobytes * 1024; ++i) {
    text += fmt::format(R"(,"m{}":{{"name":"device {}","rpm":{}.5,"tags":["a","b"],"site":{{"id":"s{}"}}}})",
                        i, i, i * 3, i % 7);
  }
  return text + "}";
}

void BM_JobVariables(benchmark::State& state) {
  flow::Job job;
  job.customHeaders = R"({"config":"{\"table\":{\"id\":\"t1\"}}"})";
  job.variables = Variables(static_cast<int>(state.range(0)));
  const int references = static_cast<int>(state.range(1));
  std::vector<std::string> paths;
  for (int i = 0; i < references; ++i) paths.push_back(fmt::format("m{}.site.id", i * 97));
  for (auto _ : state) {
    auto input = flow::ReadJob(job);
    if (!input) state.SkipWithError("job not read");
    size_t found = 0;
    for (const auto& path : paths) found += flow::GetPath(input->variables, path).Text().size();
    benchmark::DoNotOptimize(found);
    auto completion = json::Marshal(input->variables);
    benchmark::DoNotOptimize(completion);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(job.variables.size()));
}
BENCHMARK(BM_JobVariables)
    ->ArgNames({"KB", "refs"})
    ->Args({4, 5})
    ->Args({1024, 5})
    ->Args({1024, 50})
    ->Unit(benchmark::kMillisecond);

// The project id alone, from the decoded member: a text costs nothing more, a number is read again
// from the variables' text for its digits.
void BM_ProjectId(benchmark::State& state) {
  const char* member = state.range(1) == 0 ? R"("p1")" : "1234567890123456789";
  const std::string text = Variables(static_cast<int>(state.range(0)), member);
  const json::Value variables = *json::Unmarshal(text);
  const json::Value& project = variables["#project"];
  for (auto _ : state) benchmark::DoNotOptimize(flow::ProjectId(project, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ProjectId)
    ->ArgNames({"KB", "number"})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMicrosecond);

// The two ends alone: the reader and the writer on the same variables.
void BM_Unmarshal(benchmark::State& state) {
  const std::string text = Variables(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::Unmarshal(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Unmarshal)->ArgName("KB")->Arg(4)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_Marshal(benchmark::State& state) {
  const json::Value value = *json::Unmarshal(Variables(static_cast<int>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Marshal(value);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Marshal)->ArgName("KB")->Arg(4)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

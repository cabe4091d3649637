// Jobs per second through the worker against the in-process gateway double: activation, the
// handler threads, and one completion per job. Run with 2>/dev/null: every job writes two
// diagnostic lines on standard error.
#include <benchmark/benchmark.h>

#include "gateway_double.h"
#include "service/flow/job/flow.h"

namespace {

using namespace std::chrono_literals;
using namespace rowlark::service;
using rowlark::Result;
using rowlark::testing::gateway::GatewayDouble;

constexpr int kJobsPerRound = 500;

std::shared_ptr<gateway::Client> Connect(const GatewayDouble& gw) {
  gateway::ClientOptions o;
  o.address = gw.Address();
  o.plaintext = true;
  return *gateway::Client::Create(o);
}

void Rounds(benchmark::State& state, GatewayDouble& gw) {
  size_t answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kJobsPerRound; ++i) {
      gw.AddJob({.customHeaders = R"({"config":"{\"table\":\"t\"}"})",
                 .variables = R"({"#project":"p","n":1,"s":"text"})"});
    }
    answered += kJobsPerRound;
    if (!gw.WaitForAccepted(answered, 60s)) state.SkipWithError("jobs were not answered in time");
  }
  state.SetItemsProcessed(static_cast<int64_t>(answered));
}

// The stages every job has, with no task between them: the worker's road for a task that does
// nothing.
constexpr flow::Stage<flow::JobState> kLifeStages[] = {
    {flow::kStageHeaders, &flow::ReadHeaders},
    {flow::kStageVariables, &flow::ReadVariables},
    {flow::kStageConfig, &flow::ReadConfig},
    {flow::kStageAnswer, &flow::Answer},
};

// The whole life of a job with a task that does nothing.
void BM_WorkerWithJobLifecycle(benchmark::State& state) {
  GatewayDouble gw;
  if (!gw.Start()) return state.SkipWithError("gateway double did not start");
  auto client = Connect(gw);
  auto worker = flow::OpenJobWorker(
      *client, "searchExTableRecord",
      [](const Context& ctx, flow::JobClient& jobClient, const flow::Job& job) {
        flow::JobState job_state(job, &jobClient);
        flow::RunJob<flow::JobState>(ctx, util::timex::Clock::Process(), kLifeStages, job_state);
      });
  if (!worker) return state.SkipWithError("worker did not open");
  Rounds(state, gw);
  (void)client->Close();
}
BENCHMARK(BM_WorkerWithJobLifecycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker alone: the handler completes the job at once.
void BM_WorkerCompleteOnly(benchmark::State& state) {
  GatewayDouble gw;
  if (!gw.Start()) return state.SkipWithError("gateway double did not start");
  auto client = Connect(gw);
  gateway::JobWorkerOptions options;
  options.jobType = "searchExTableRecord";
  auto worker = client->NewJobWorker(options, [](const Context& ctx, gateway::JobClient& jc,
                                                 const gateway::Job& job) {
    (void)jc.CompleteJob(ctx, job.key, job.variables);
  });
  if (!worker) return state.SkipWithError("worker did not open");
  Rounds(state, gw);
  (void)client->Close();
}
BENCHMARK(BM_WorkerCompleteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

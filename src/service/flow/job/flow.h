// The life of one job: its stages (stages.h) in order, read the headers, the variables and the
// project, the settings from "config", fill the template variables of the settings, the task's
// own stages, and the answer: the job completed with the result stored under the task's element
// id, or failed with the error's text and one retry fewer, counted under the failing stage.
// The functions keep no state; they are safe to run on several handler threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/settings.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/job/env.h"
#include "service/flow/job/project.h"
#include "service/flow/job/stages.h"
#include "service/gateway/zeebe.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

using gateway::Job;
using gateway::JobClient;

// The template substitution: the job's variables, and the settings to fill.
using Converter = std::function<Result<json::Value>(
    const Context& ctx, const json::Value& variables, json::Value settings)>;

inline constexpr std::chrono::milliseconds kJobContextTimeout{config::Zeebe::kDefaultJobDeadline};

// The most bytes of a fail request's message; a longer one is cut (gateways refuse large requests,
// and a refused fail request would bring the job back for ever).
inline constexpr size_t kMaxFailMessageBytes = 64 * 1024;

// How a job is run and answered.
struct JobOptions {
  // From the job's start to its answer.
  std::chrono::milliseconds contextTimeout = kJobContextTimeout;
  // Sent with a fail request whose cause is transient (a peer down or too slow), so that the
  // retries are not spent at once; failures caused by the job itself get none. 0: none.
  std::chrono::milliseconds retryBackOff{config::Zeebe::kDefaultRetryBackOff};
  // The least time an answer (complete or fail request) gets, even when the job's deadline has
  // passed; within it, an answer refused as UNAVAILABLE or RESOURCE_EXHAUSTED is tried again.
  std::chrono::milliseconds answerTimeout{10000};

  // The options of the settings section Zeebe (a JobDeadline of 0 or less keeps the default).
  static JobOptions From(const config::Zeebe& zeebe);
};

// The message as sent in a fail request: valid UTF-8 (invalid bytes as U+FFFD), and at most
// `limit` bytes, a longer one cut and ended with "… (truncated, N bytes)", N its full size.
[[nodiscard]] std::string FailMessage(std::string_view message,
                                      size_t limit = kMaxFailMessageBytes);

// What the first stages of a job's life read from it: the headers, the variables, the project id
// and the settings parsed from "config" (filled in place by the templates). The variables are
// decoded once and serve every stage, the template references and the completion.
struct JobInput {
  json::Value headers;
  json::Value variables;
  std::string projectId;
  json::Value settings;
};

// The stages every job has, by name; a task puts its own between "templates" and "answer".
inline constexpr std::string_view kStageHeaders = "headers";
inline constexpr std::string_view kStageVariables = "variables";
inline constexpr std::string_view kStageConfig = "config";
inline constexpr std::string_view kStageTemplates = "templates";
inline constexpr std::string_view kStageAnswer = "answer";

// What a job's stages share: the job, where its answer goes, and what they made of it so far.
struct JobState {
  explicit JobState(const Job& theJob, JobClient* theClient = nullptr, JobOptions theOptions = {})
      : job(theJob), client(theClient), options(theOptions) {}

  const Job& job;
  JobClient* client = nullptr;  // none for a dry run, which stops before the answer
  JobOptions options;
  JobInput input;
  // The task's result: an object with members is stored under the element id.
  json::Value result;
};

// The stages every job has; a failure carries the job's message.
// "headers": the custom headers, a JSON object of texts holding "config".
Status ReadHeaders(JobState& state, const JobEnv& env);
// "variables": the variables, a JSON object holding "#project", and the project id (ProjectId).
Status ReadVariables(JobState& state, const JobEnv& env);
// "config": the settings parsed from the "config" header.
Status ReadConfig(JobState& state, const JobEnv& env);
// The three stages above alone, for a caller that only reads jobs.
[[nodiscard]] Result<JobInput> ReadJob(const Job& job);
// "answer": the completion request, sent as SendAnswer says, so that a job whose work ended just
// after its deadline is still completed.
Status Answer(JobState& state, const JobEnv& env);

// The template substitution of the settings; a failure carries the job's message.
[[nodiscard]] Result<json::Value> ConvertSettings(const Context& ctx, const Converter& convert,
                                                  const json::Value& variables,
                                                  json::Value settings);
// The body of a "templates" stage: ConvertSettings on the job's settings, in place.
Status FillSettings(JobState& state, const JobEnv& env, const Converter& convert);
// The body of a task's stage: `step` under a guard (task code is not ours: whatever it throws is
// the stage's failure), a failure carrying the job's message.
Status TaskStep(const std::function<Status()>& step);

// One of the stages above in a list over a task's own state (derived from JobState).
template <class S, Status (*F)(JobState&, const JobEnv&)>
Status Common(S& state, const JobEnv& env) {
  return F(state, env);
}

// The metrics' cause of a failure in `stage`: the stages every job has are their own cause, the
// answer counts as "gateway_request" and every stage of the task as "task".
[[nodiscard]] std::string_view FailureCause(std::string_view stage);

// The end of a job whose stages ran (the last one the answer): counted as completed, or failed
// (the fail request sent, the failure counted under its stage), or, when the worker cut it off
// because it is stopping, handed back: retries unchanged, no back-off, gateway::kStoppedMessage.
void Finish(const JobState& state, const JobEnv& env, const StagesOutcome& done);

// Runs a job's stage list to its end, then Finish: the worker's road for every job. The job's
// environment is made around `ctx` with one reading of `clock` (the worker's: the process clock).
template <class S>
void RunJob(const Context& ctx, const util::timex::Clock& clock, std::span<const Stage<S>> stages,
            S& state) {
  const JobEnv env{ctx, clock.Read()};
  Finish(state, env, RunStages(stages, state, env));
}

// True when the job's context was cancelled: only the worker does that, when it stops (its own
// deadline passing reads as a timeout instead).
[[nodiscard]] bool StoppedByWorker(const Context& jobCtx);

// Sends one answer to the gateway with a deadline of its own: the job's deadline, but never less
// than `options.answerTimeout` from now, so an answer after an expired job context still goes out.
// UNAVAILABLE and RESOURCE_EXHAUSTED are tried again with a short back-off until that deadline,
// unless the job's context was cancelled (the worker closing): then one try only.
[[nodiscard]] Status SendAnswer(const Context& jobCtx, const JobOptions& options,
                                const std::function<Status(const Context&)>& send);

// Runs one job to its end in its own context (a task's stage list through RunJob).
using JobRun = std::function<void(const Context& jobCtx, JobClient& client, const Job& job)>;

// The worker's handler: the job's own context (`options.contextTimeout` from now, inside
// `parent`), two diagnostic lines on the process logger, then `run`.
void handleJob(const Context& parent, JobClient& client, const Job& job, const JobRun& run,
               const JobOptions& options = {});

// Opens a worker for `jobType` with the default worker settings and handleJob around `run`. The
// worker lives until the client is closed.
// `onHandlerStart` runs once on each handler thread before its first job.
[[nodiscard]] Result<std::shared_ptr<gateway::JobWorker>> OpenJobWorker(
    gateway::Client& client, std::string jobType, JobRun run, JobOptions options = {},
    std::function<void()> onHandlerStart = {});

}  // namespace rowlark::service::flow

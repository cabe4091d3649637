// The life of one job: read its headers and variables, find the project, fill the template
// variables of the task settings, run the task handler, and complete the job with the result
// stored under the task's element id, or fail it with the error's text and one retry fewer.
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
#include "service/gateway/zeebe.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

using gateway::Job;
using gateway::JobClient;

// The task: the project id and the converted settings in, a result object out (null or an empty
// object adds nothing to the process variables). It also gets the job's context and the job.
using Handler = std::function<Result<json::Value>(const Context& ctx, const std::string& projectId,
                                                  json::Value settings, const Job& job)>;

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

// The text form of the variable "#project": a string's content, null as "", anything else as JSON.
[[nodiscard]] Result<std::string> ProjectText(const json::Value& value);

// What the first steps of a job's life read from it: the headers, the variables, the project id
// and the settings parsed from "config". The variables are decoded once and serve every step, the
// template references and the completion.
struct JobInput {
  json::Value headers;
  json::Value variables;
  std::string projectId;
  json::Value settings;
};

// The header and variable checks, failing with the message the job would be failed with.
[[nodiscard]] Result<JobInput> ReadJob(const Job& job);

// The template substitution of the settings; a failure carries the job's message.
[[nodiscard]] Result<json::Value> ConvertSettings(const Context& ctx, const Converter& convert,
                                                  const json::Value& variables,
                                                  json::Value settings);

// The task on the converted settings; a failure carries the job's message.
[[nodiscard]] Result<json::Value> RunHandler(const Context& ctx, const Handler& handler,
                                             const std::string& projectId, json::Value settings,
                                             const Job& job);

// The steps up to and including the completion request. The completion is sent as SendAnswer
// says, so a job whose work ended just after its deadline is still completed.
[[nodiscard]] Status flowHandler(const Context& ctx, JobClient& client, const Job& job,
                                 const Converter& convert, const Handler& handler,
                                 const JobOptions& options = {});

// True when the job's context was cancelled: only the worker does that, when it stops (its own
// deadline passing reads as a timeout instead).
[[nodiscard]] bool StoppedByWorker(const Context& jobCtx);

// Runs one job to its end: completed, failed, or (when the fail request fails too) left to time out.
// A job whose work the worker cut off because it is stopping is handed back instead of failed:
// retries unchanged, no back-off, gateway::kStoppedMessage.
void Flow(const Context& ctx, JobClient& client, const Job& job, const Converter& convert,
          const Handler& handler, const JobOptions& options = {});

// Sends one answer to the gateway with a deadline of its own: the job's deadline, but never less
// than `options.answerTimeout` from now, so an answer after an expired job context still goes out.
// UNAVAILABLE and RESOURCE_EXHAUSTED are tried again with a short back-off until that deadline,
// unless the job's context was cancelled (the worker closing): then one try only.
[[nodiscard]] Status SendAnswer(const Context& jobCtx, const JobOptions& options,
                                const std::function<Status(const Context&)>& send);

// The worker's handler: the job's own context (`options.contextTimeout` from now, inside
// `parent`), two diagnostic lines on the process logger, then Flow.
void handleJob(const Context& parent, JobClient& client, const Job& job, const Converter& convert,
               const Handler& handler, const JobOptions& options = {});

// Opens a worker for `jobType` with the default worker settings and handleJob around `handler`.
// The worker lives until the client is closed.
[[nodiscard]] Result<std::shared_ptr<gateway::JobWorker>> OpenJobWorker(
    gateway::Client& client, std::string jobType, Converter convert, Handler handler,
    JobOptions options = {});

}  // namespace rowlark::service::flow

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

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

using init::zeebe::Job;
using init::zeebe::JobClient;

// The task: the project id and the converted settings in, a result object out (null or an empty
// object adds nothing to the process variables). It also gets the job's context and the job.
using Handler = std::function<Result<json::Value>(const Context& ctx, const std::string& projectId,
                                                  json::Value settings, const Job& job)>;

// The template substitution: all variables as one JSON text, and the settings to fill.
using Converter = std::function<Result<json::Value>(const Context& ctx, std::string_view variables,
                                                    json::Value settings)>;

inline constexpr std::chrono::milliseconds kJobContextTimeout{60000};

// The text form of the variable "#project": a string's content, null as "", anything else as JSON.
[[nodiscard]] Result<std::string> ProjectText(const json::Value& value);

// What the first steps of a job's life read from it: the headers, the variables (as a value and
// written back as one JSON text), the project id and the settings parsed from "config".
struct JobInput {
  json::Value headers;
  json::Value variables;
  std::string variablesText;
  std::string projectId;
  json::Value settings;
};

// The header and variable checks, failing with the message the job would be failed with.
[[nodiscard]] Result<JobInput> ReadJob(const Job& job);

// The template substitution of the settings; a failure carries the job's message.
[[nodiscard]] Result<json::Value> ConvertSettings(const Context& ctx, const Converter& convert,
                                                  std::string_view variablesText,
                                                  json::Value settings);

// The task on the converted settings; a failure carries the job's message.
[[nodiscard]] Result<json::Value> RunHandler(const Context& ctx, const Handler& handler,
                                             const std::string& projectId, json::Value settings,
                                             const Job& job);

// The steps up to and including the completion request.
[[nodiscard]] Status flowHandler(const Context& ctx, JobClient& client, const Job& job,
                                 const Converter& convert, const Handler& handler);

// Runs one job to its end: completed, failed, or (when the fail request fails too) left to time out.
void Flow(const Context& ctx, JobClient& client, const Job& job, const Converter& convert,
          const Handler& handler);

// The worker's handler: the job's own context (`timeout` from now, inside `parent`), two
// diagnostic lines on the process logger, then Flow.
void handleJob(const Context& parent, JobClient& client, const Job& job, const Converter& convert,
               const Handler& handler, std::chrono::milliseconds timeout = kJobContextTimeout);

// Opens a worker for `jobType` with the default worker settings and handleJob around `handler`.
// The worker lives until the client is closed.
[[nodiscard]] Result<std::shared_ptr<init::zeebe::JobWorker>> OpenJobWorker(
    init::zeebe::Client& client, std::string jobType, Converter convert, Handler handler,
    std::chrono::milliseconds jobContextTimeout = kJobContextTimeout);

}  // namespace rowlark::service::flow

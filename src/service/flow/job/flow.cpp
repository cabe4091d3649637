/*
 * Takes a workflow job from its raw texts to the answer sent to the gateway. The stages share one
 * JobState and depend on their order: headers supply the config text, that text becomes the
 * settings, the settings are filled in from the variables, and the task's result joins the
 * variables that Answer sends back. A failing stage returns an Error whose prefix names the step,
 * and Finish turns the outcome into metrics, log lines and, on failure, a request to the gateway.
 * handleJob puts the deadline around one whole run.
 */
#include "service/flow/job/flow.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/logger/logger.h"
#include "service/ops/metrics.h"

namespace rowlark::service::flow {

JobOptions JobOptions::From(const config::Zeebe& zeebe) {
  JobOptions jobs;
  // A negative back-off counts as none: -5 becomes 0 ms. The answer timeout is not read from the
  // configuration here and keeps its default.
  jobs.retryBackOff = std::chrono::milliseconds(std::max<int64_t>(zeebe.RetryBackOff, 0));
  jobs.contextTimeout = zeebe.JobDeadlineInForce();
  return jobs;
}
namespace {

// The fixed texts a step's failure starts with, and the cause the failure counts under.
constexpr std::string_view kHeadersError = "获取header错误: ";
constexpr std::string_view kNoConfig = "未找到配置字段";
constexpr std::string_view kVariablesError = "获取变量错误: ";
constexpr std::string_view kNoProject = "未找到项目ID";
constexpr std::string_view kConfigError = "转换配置信息错误: ";
constexpr std::string_view kTemplateError = "变量替换错误: ";
constexpr std::string_view kTaskError = "处理结果错误: ";
constexpr std::string_view kCompletionError = "创建请求错误: ";
constexpr std::string_view kSendError = "发请求错误: ";

// The causes the failure metrics have always shown: every stage of a job's own input is its own,
// the answer is the gateway's, and whatever the task's stages are, they count as the task.
constexpr std::pair<std::string_view, std::string_view> kCauses[] = {
    {kStageHeaders, "headers"},     {kStageVariables, "variables"}, {kStageConfig, "config"},
    {kStageTemplates, "templates"}, {kStageAnswer, "gateway_request"},
};

// A generic value in the debug lines' form: map[k:v ...] with sorted keys, [a b], plain texts.
void AppendPlain(std::string& out, const json::Value& v) {
  // For example, {"a":["x",true],"b":null} becomes map[a:[x true] b:<nil>]. Texts are neither
  // quoted nor escaped, so the form is for reading and cannot be parsed back.
  switch (v.type()) {
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPlain(out, item);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, item);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::Value::value_t::null: out += "<nil>"; break;
    default:
      // Numbers go through double, so an integer above 2^53 may appear rounded. That touches debug
      // lines only; the job's own values stay as parsed.
      if (!json::AppendNumber(out, v.get<double>())) out += "NaN";
      break;
  }
}

std::string Plain(const json::Value& v) {
  std::string out;
  AppendPlain(out, v);
  return out;
}

// The job's texts arrive as bytes; a reader that replaced bad bytes would hand the task settings
// and variables other than the engine's, so such a job fails with the place of the first one.
Status CheckUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // A length of 0 marks a bad sequence and has to end the loop, since adding it to i would never
    // advance. The bytes 'a', 'b', 0xFF fail with "invalid UTF-8 at byte 2".
    size_t n = json::Utf8SequenceLength(text, i);
    if (n == 0)
      return Fail(fmt::format("invalid UTF-8 at byte {}", i), errors::Code::kInvalidArgument);
    i += n;
  }
  return {};
}

Result<json::Value> ParseHeaders(const std::string& text) {
  if (auto valid = CheckUtf8(text); !valid) return Fail(valid.error());
  auto headers = json::Unmarshal(text);
  if (!headers) return Fail(headers.error());
  if (!headers->is_object()) return Fail("the custom headers are not a JSON object");
  // ReadConfig takes a header as a string reference without checking its type, so a value of
  // another type has to be refused here.
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return Fail(fmt::format("the custom header \"{}\" is not a text", name));
  }
  return headers;
}

Result<json::Value> ParseVariables(const std::string& text) {
  if (auto valid = CheckUtf8(text); !valid) return Fail(valid.error());
  auto variables = json::Unmarshal(text);
  if (!variables) return Fail(variables.error());
  if (!variables->is_object()) return Fail("the variables are not a JSON object");
  return variables;
}

// Task code is not ours: whatever it throws becomes the step's error.
template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  // The callable's return type must be constructible from what Fail returns, as Result and Status
  // are. An exception turns into an Error with code kUnknown and no transient mark, so Finish asks
  // for no back-off after it.
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("unknown failure");
  }
}

}  // namespace

Status ReadHeaders(JobState& state, const JobEnv&) {
  const Job& job = state.job;
  auto headers = ParseHeaders(job.customHeaders);
  if (!headers) return Fail(headers.error().Wrap(kHeadersError));
  if (!headers->contains("config")) return Fail(std::string(kNoConfig));
  // The level is tested first because Plain would otherwise render the whole document for a line
  // that is then dropped.
  if (logger::Enabled(logger::Level::kDebug)) {
    logger::Debugf("流程 [{}] 头数据: {}", job.bpmnProcessId, Plain(*headers));
  }
  state.input.headers = std::move(*headers);
  return {};
}

Status ReadVariables(JobState& state, const JobEnv&) {
  const Job& job = state.job;
  auto variables = ParseVariables(job.variables);
  if (!variables) return Fail(variables.error().Wrap(kVariablesError));
  if (logger::Enabled(logger::Level::kDebug)) {
    logger::Debugf("流程 [{}] 变量数据: {}", job.bpmnProcessId, Plain(*variables));
  }
  auto project = variables->find("#project");
  if (project == variables->end()) return Fail(std::string(kNoProject));
  auto projectId = ProjectId(*project, job.variables);
  if (!projectId) return Fail(projectId.error());
  // The iterator handed to ProjectId points into *variables, so the move must come after that
  // call. Both fields are set only once every check has passed; a failed stage leaves them as they
  // were.
  state.input.variables = std::move(*variables);
  state.input.projectId = std::move(*projectId);
  return {};
}

Status ReadConfig(JobState& state, const JobEnv&) {
  // Needs ReadHeaders to have succeeded: it guarantees that "config" exists and is a string, and
  // get_ref throws on any other type. The header holds JSON inside a text, so the header value
  // "{\"a\":1}" yields the settings object {"a":1}.
  const json::Value& config = state.input.headers["config"];
  auto settings = json::Unmarshal(config.get_ref<const std::string&>());
  if (!settings) return Fail(settings.error().Wrap(kConfigError));
  state.input.settings = std::move(*settings);
  return {};
}

Result<JobInput> ReadJob(const Job& job) {
  static constexpr Stage<JobState> kRead[] = {
      {kStageHeaders, &ReadHeaders}, {kStageVariables, &ReadVariables}, {kStageConfig, &ReadConfig}};
  // JobEnv keeps the context by reference, so the context needs a name and a lifetime beyond the
  // environment's.
  static const Context background = Context::Background();
  JobState state(job);
  // Reading a job's input reads no time; the environment only carries the background context.
  auto read = RunStages<JobState>(kRead, state, JobEnv{background, util::timex::Reading{}});
  // Only the Error is passed on; the name of the failed stage is dropped, though the message
  // prefix still tells the step.
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(state.input);
}

Result<json::Value> ConvertSettings(const Context& ctx, const Converter& convert,
                                    const json::Value& variables, json::Value settings) {
  auto converted = Guard([&]() -> Result<json::Value> {
    return convert(ctx, variables, std::move(settings));
  });
  if (!converted) return Fail(converted.error().Wrap(kTemplateError));
  if (logger::Enabled(logger::Level::kDebug)) logger::Debugf("处理后的数据: {}", Plain(*converted));
  return converted;
}

Status FillSettings(JobState& state, const JobEnv& env, const Converter& convert) {
  auto converted =
      ConvertSettings(env.ctx, convert, state.input.variables, std::move(state.input.settings));
  // The settings were moved out for the conversion, so after a failure state.input.settings no
  // longer holds them and must not be read.
  if (!converted) return std::unexpected(converted.error());
  state.input.settings = std::move(*converted);
  return {};
}

Status TaskStep(const std::function<Status()>& step) {
  auto done = Guard([&]() -> Status { return step(); });
  // Returned failures and exceptions get the same prefix. Wrap keeps the code and the transient
  // mark, which Finish needs to choose the back-off.
  if (!done) return Fail(done.error().Wrap(kTaskError));
  return {};
}

std::string_view FailureCause(std::string_view stage) {
  for (const auto& [name, cause] : kCauses) {
    if (stage == name) return cause;
  }
  return "task";
}

std::string FailMessage(std::string_view message, size_t limit) {
  std::string valid = json::ValidUtf8(message);
  if (valid.size() <= limit) return valid;
  const std::string suffix = fmt::format("… (truncated, {} bytes)", valid.size());
  // The limit counts bytes, suffix included. For 5000 bytes and a limit of 1000 the suffix takes
  // 27, so the cut starts at 973. If byte 973 is the second byte of a two-byte character, the cut
  // steps back to 972 and the character goes whole. A limit below the suffix's size leaves the
  // suffix alone.
  size_t cut = limit > suffix.size() ? limit - suffix.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  valid += suffix;
  return valid;
}

Status SendAnswer(const Context& jobCtx, const JobOptions& options,
                  const std::function<Status(const Context&)>& send) {
  auto until = Context::Clock::now() + options.answerTimeout;
  // The later of the two times applies. With an answer timeout of 10 s, a job with 30 s left may
  // send for 30 s, and one already past its deadline still gets 10 s.
  if (auto deadline = jobCtx.Deadline(); deadline && *deadline > until) until = *deadline;
  // Derived from the background and not from jobCtx, because a timed-out or cancelled job must
  // still be able to send its answer.
  auto [ctx, scope] = Context::Background().WithDeadline(until);
  auto pause = std::chrono::milliseconds(50);
  // A job cancelled by the worker closing gets one try, so that stopping is not held up.
  auto closing = [&] {
    // Only kCanceled counts as closing. A job that ran past its deadline ends with another code
    // and keeps its retries.
    auto err = jobCtx.Err();
    return err && err->code() == errors::Code::kCanceled;
  };
  Status sent = send(ctx);
  // Back-pressure and an unreachable gateway are answered kUnavailable; anything else is final.
  while (!sent && sent.error().code() == errors::Code::kUnavailable && !closing()) {
    // The worker closing ends the pause too.
    auto pausing = ctx.WithCancel();
    // The callback also runs when the job's deadline passes, hence the closing test inside it. If
    // the worker closes just before this line, the callback runs at once and the pause still ends
    // early. The guard is declared after pausing, so it is destroyed first and the callback cannot
    // outlive what it uses.
    Context::OnDone onClose(jobCtx, [&] {
      if (closing()) pausing.second.Cancel();
    });
    // False means the worker is closing or the time for answering is over; the last kUnavailable
    // failure is then returned.
    if (!pausing.first.SleepFor(pause)) break;
    // The pauses run 50, 100, 200, 400, 800 and then 1000 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    sent = send(ctx);
  }
  return sent;
}

bool StoppedByWorker(const Context& jobCtx) {
  auto err = jobCtx.Err();
  return err && err->code() == errors::Code::kCanceled;
}

Status Answer(JobState& state, const JobEnv& env) {
  const Job& job = state.job;
  if (state.client == nullptr) return Fail(fmt::format("{}no gateway to answer", kCompletionError));
  json::Value& variables = state.input.variables;
  if (state.result.is_object() && !state.result.empty()) {
    // A result {"n":3} of element "Task_1" is sent as "Task_1":{"n":3} beside the job's own
    // variables, replacing a variable of that name. An empty result, or one that is not an object,
    // adds nothing. ReadVariables has made sure that variables is an object.
    variables[job.elementId] = std::move(state.result);
  }
  // Marshalled once before sending, so every retry carries the same text.
  auto completion = json::Marshal(variables);
  if (!completion) return Fail(completion.error().Wrap(kCompletionError));
  auto sent = SendAnswer(env.ctx, state.options, [&](const Context& answerCtx) {
    return state.client->CompleteJob(answerCtx, job.key, *completion);
  });
  // The code survives the wrapping: a gateway that stayed unreachable leaves kUnavailable, which
  // is transient, so Finish requests the configured back-off.
  if (!sent) return Fail(sent.error().Wrap(kSendError));
  return {};
}

void Finish(const JobState& state, const JobEnv& env, const StagesOutcome& done) {
  const Context& ctx = env.ctx;
  const Job& job = state.job;
  const JobOptions& options = state.options;
  if (done) {
    ops::metrics::JobCompleted();
    logger::Debugf("执行任务 [{}] 成功", job.bpmnProcessId);
    return;
  }
  if (state.client == nullptr) return;  // a dry run: nobody to answer
  JobClient& client = *state.client;
  const std::string& message = done.error().error.Message();
  // Tested before the ordinary failure, because a cancelled context can make any stage fail with
  // an error that says nothing about the job.
  if (StoppedByWorker(ctx)) {
    // The worker gave the job up because it is stopping: the job is not at fault, so it goes back
    // as a queued one does, with its retries and without a back-off, for another worker to take.
    logger::Warnf("流程 [{}] {} ({})", job.bpmnProcessId, gateway::kStoppedMessage, message);
    // The job's context is already cancelled at this point, so SendAnswer tries once and does not
    // pause or repeat. This path does not count a failed job in the metrics.
    auto handedBack = SendAnswer(ctx, options, [&](const Context& answerCtx) {
      return client.FailJob(answerCtx, job.key, job.retries, gateway::kStoppedMessage,
                            std::chrono::milliseconds(0));
    });
    if (!handedBack) {
      logger::Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId,
                     handedBack.error().Wrap(fmt::format("fail job {}: ", job.key)).Message());
    }
    return;
  }
  logger::Errorf("流程 [{}] {}", job.bpmnProcessId, message);
  // Waiting helps only when the cause may go away: kUnavailable or a marked error gets
  // retryBackOff, while kInvalidArgument gets 0 ms.
  const auto backOff =
      done.error().error.Transient() ? options.retryBackOff : std::chrono::milliseconds(0);
  const std::string sentMessage = FailMessage(message);
  auto failed = SendAnswer(ctx, options, [&](const Context& answerCtx) {
    return gateway::FailJob(answerCtx, client, job, sentMessage, backOff);
  });
  // The failure is counted only after the gateway has accepted it; otherwise only the log shows
  // it.
  if (!failed)
    logger::Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId, failed.error().Message());
  else
    ops::metrics::JobFailed(FailureCause(done.error().stage));
}

void handleJob(const Context& parent, JobClient& client, const Job& job, const JobRun& run,
               const JobOptions& options) {
  auto started = std::chrono::steady_clock::now();
  // A child of the worker's context, so the job ends at its own timeout or when the worker
  // cancels, whichever comes first.
  auto [ctx, cancel] = parent.WithTimeout(options.contextTimeout);
  logger::Printf("handleJob: {} \n", client.Describe());
  // Each member a text of its own: the log cap then cuts the long ones (variables, headers) and
  // keeps the rest of the line.
  logger::Printf(
      "job: {{Key:{} Type:{} ProcessInstanceKey:{} BpmnProcessId:{} ProcessDefinitionVersion:{} "
      "ProcessDefinitionKey:{} ElementId:{} ElementInstanceKey:{} CustomHeaders:{} Worker:{} "
      "Retries:{} Deadline:{} Variables:{} TenantId:{}}} \n",
      job.key, job.type, job.processInstanceKey, job.bpmnProcessId, job.processDefinitionVersion,
      job.processDefinitionKey, job.elementId, job.elementInstanceKey, job.customHeaders, job.worker,
      job.retries, job.deadline, job.variables, job.tenantId);
  run(ctx, client, job);
  // Must wait until run has returned: cancelling gives ctx the state that StoppedByWorker takes
  // for a closing worker, and a failure reported after that could be handed back as if the worker
  // had stopped.
  cancel();
  ops::metrics::JobDuration(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

Result<std::shared_ptr<gateway::JobWorker>> OpenJobWorker(gateway::Client& client,
                                                              std::string jobType, JobRun run,
                                                              JobOptions jobOptions,
                                                              std::function<void()> onHandlerStart) {
  gateway::JobWorkerOptions options;
  options.jobType = std::move(jobType);
  options.onHandlerStart = std::move(onHandlerStart);
  // The handler owns run and a copy of the options, so it does not depend on this function's
  // parameters once the call is over.
  return client.NewJobWorker(std::move(options), [run = std::move(run), jobOptions](
                                                     const Context& ctx, JobClient& jobClient,
                                                     const Job& job) {
    handleJob(ctx, jobClient, job, run, jobOptions);
  });
}

}  // namespace rowlark::service::flow

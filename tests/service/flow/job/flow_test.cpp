#include "service/flow/job/flow.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_double.h"
#include "log_capture.h"

namespace rowlark::service::flow {
namespace {

using namespace std::chrono_literals;
using rowlark::testing::LogCapture;
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kConfig = R"({"config":"{\"table\":\"t1\",\"name\":\"${x}\"}"})";

Converter PassThrough() {
  return [](const Context&, const json::Value&, json::Value settings) -> Result<json::Value> {
    return settings;
  };
}

// The task under test: the project id and the converted settings in, a result out.
using Task = std::function<Result<json::Value>(const Context& ctx, const std::string& projectId,
                                               json::Value settings, const Job& job)>;

// A job whose task's stages are the test's: the settings' conversion and the task's work, between
// the stages every job has, run by the worker's own runner.
struct TestJob : JobState {
  TestJob(const Job& job, JobClient& client, const JobOptions& options, const Converter& c, const Task& t)
      : JobState(job, &client, options), convert(&c), task(&t) {}
  const Converter* convert;
  const Task* task;
};

Status Templates(TestJob& state, const JobEnv& env) { return FillSettings(state, env, *state.convert); }

Status Work(TestJob& state, const JobEnv& env) {
  return TaskStep([&]() -> Status {
    auto result = (*state.task)(env.ctx, state.input.projectId, std::move(state.input.settings), state.job);
    if (!result) return std::unexpected(result.error());
    state.result = std::move(*result);
    return {};
  });
}

constexpr Stage<TestJob> kTestStages[] = {
    {kStageHeaders, &Common<TestJob, ReadHeaders>},
    {kStageVariables, &Common<TestJob, ReadVariables>},
    {kStageConfig, &Common<TestJob, ReadConfig>},
    {kStageTemplates, &Templates},
    {"work", &Work},
    {kStageAnswer, &Common<TestJob, ::rowlark::service::flow::Answer>},
};

// One job to its end as the worker runs every job.
void RunTestJob(const Context& ctx, JobClient& client, const Job& job, const Converter& convert,
                const Task& task, const JobOptions& options = {}) {
  TestJob state(job, client, options, convert, task);
  RunJob<TestJob>(ctx, util::timex::Clock::Process(), kTestStages, state);
}

// A gateway double with the worker of this service on it; answers are read back from the double.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start()); }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  void Open(Task task, Converter convert = PassThrough(), JobOptions jobOptions = {}) {
    gateway::ClientOptions o;
    o.address = gw_.Address();
    o.plaintext = true;
    auto c = gateway::Client::Create(o);
    ASSERT_TRUE(c.has_value());
    client_ = *c;
    auto w = OpenJobWorker(
        *client_, "searchExTableRecord",
        [task = std::move(task), convert = std::move(convert), jobOptions](
            const Context& ctx, JobClient& jobClient, const Job& job) {
          RunTestJob(ctx, jobClient, job, convert, task, jobOptions);
        },
        jobOptions);
    ASSERT_TRUE(w.has_value());
  }

// Runs one job through the worker and returns the gateway's record of its first answer (a
  // failed job with retries left comes round again).
  Answer RunOne(JobSpec scripted) {
    int64_t key = gw_.AddJob(std::move(scripted));
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (const auto& a : gw_.Answers()) {
        if (a.jobKey == key) return a;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no answer for job " << key;
    return {};
  }

  GatewayDouble gw_;
  std::shared_ptr<gateway::Client> client_;
};

TEST_F(FlowTest, CompletesWithTheVariablesAsReceivedPlusTheResultUnderTheElementId) {
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> calls;
  std::atomic<int> which{0};
  Open([&](const Context& ctx, const std::string& project, json::Value settings, const Job& job) -> Result<json::Value> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::lock_guard lock(mu);
    calls.emplace_back(project, settings);
    switch (which.load()) {
      case 0: return json::Value::object();
      case 1: return json::Value();
      default: return json::Value{{"data", json::Value::array({json::Value{{"n", 1.0}}})}};
    }
  });
  const std::string vars = R"({"task":"old","#project":"p1","b":[1,2.5],"a":{"x":"<&>"},"big":9007199254740993})";
  // What the engine gets back is the codec's writing of what it sent: sorted keys, doubles.
  const std::string written =
      R"({"#project":"p1","a":{"x":"\u003c\u0026\u003e"},"b":[1,2.5],"big":9007199254740992,"task":"old"})";

  Answer empty = RunOne({.customHeaders = kConfig, .variables = vars, .elementId = "task"});
  EXPECT_EQ(empty.rpc, "CompleteJob");
  EXPECT_EQ(empty.variables, written);

  which = 1;
  Answer null = RunOne({.customHeaders = kConfig, .variables = vars, .elementId = "task"});
  EXPECT_EQ(null.variables, written);

  which = 2;
  Answer full = RunOne({.customHeaders = kConfig, .variables = vars, .elementId = "task"});
  EXPECT_EQ(full.rpc, "CompleteJob");
  EXPECT_EQ(full.variables,
            R"({"#project":"p1","a":{"x":"\u003c\u0026\u003e"},"b":[1,2.5],"big":9007199254740992,)"
            R"("task":{"data":[{"n":1}]}})");

  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "p1");
  EXPECT_EQ(calls[0].second, (json::Value{{"table", "t1"}, {"name", "${x}"}}));
}

TEST_F(FlowTest, ProjectIdIsTheVariablesTextForm) {
  std::mutex mu;
  std::vector<std::string> seen;
  Open([&](const Context&, const std::string& project, json::Value, const Job&) -> Result<json::Value> {
    std::lock_guard lock(mu);
    seen.push_back(project);
    return json::Value::object();
  });
  // A number keeps the digits it is written with, or takes the writer's form; an id that cannot
  // name a project whole fails the job before the handler runs.
  struct Case {
    std::string value;
    std::string text;  // the handler's project id, or the fail message when `refused`
    bool refused = false;
  } cases[] = {
      {"5", "5"},
      {R"("abc")", "abc"},
      {"true", "true"},
      {"1e21", "1e+21"},
      {"1234567890123456789", "1234567890123456789"},
      {"[1,2]", "[1,2]"},
      {"null", "项目ID变量为空", true},
      {"1.5", R"(项目ID无效: "1.5" holds ".", which a database name cannot hold)", true},
      {R"({"b":1,"a":"<"})",
       R"(项目ID无效: "{"a":"\u003c","b":1}" holds """, which a database name cannot hold)", true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    Answer a = RunOne({.customHeaders = kConfig, .variables = R"({"#project":)" + c.value + "}"});
    EXPECT_EQ(a.rpc, c.refused ? "FailJob" : "CompleteJob") << c.value;
    if (c.refused) {
      EXPECT_EQ(a.errorMessage, c.text) << c.value;
    } else {
      want.push_back(c.text);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
}

TEST_F(FlowTest, EveryFailureReachesTheEngineWithOneRetryFewer) {
  LogCapture log;
  Open(
      [](const Context&, const std::string&, json::Value settings, const Job&) -> Result<json::Value> {
        if (settings.contains("handlerFails")) return Fail("no table 100% %s %d {}");
        if (settings.contains("handlerThrows")) throw std::runtime_error("thrown");
        return json::Value::object();
      },
      [](const Context&, const json::Value&, json::Value settings) -> Result<json::Value> {
        if (settings.contains("convertFails")) return Fail("bad ${x}");
        return settings;
      });
  const std::string vars = R"({"#project":"p"})";
  struct Case {
    std::string headers;
    std::string variables;
    int32_t retries;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"not json", vars, 3, "获取header错误: "},
      {R"({"config":5})", vars, 3, "获取header错误: "},
      {R"({"other":"x"})", vars, 3, "未找到配置字段"},
      {kConfig, "[1]", 3, "获取变量错误: "},
      {kConfig, R"({"a":1})", 3, "未找到项目ID"},
      {R"({"config":"{nope"})", vars, 3, "转换配置信息错误: "},
      {R"({"config":""})", vars, 3, "转换配置信息错误: "},
      {R"({"config":"{\"convertFails\":1}"})", vars, 1, "变量替换错误: bad ${x}"},
      {R"({"config":"{\"handlerFails\":1}"})", vars, 3, "处理结果错误: no table 100% %s %d {}"},
      {R"({"config":"{\"handlerThrows\":1}"})", vars, 0, "处理结果错误: thrown"},
  };
  for (const auto& c : cases) {
    Answer a = RunOne({.customHeaders = c.headers, .variables = c.variables, .retries = c.retries,
                       .bpmnProcessId = "proc-9"});
    EXPECT_EQ(a.rpc, "FailJob") << c.headers;
    EXPECT_EQ(a.retries, c.retries - 1) << c.headers;
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(a.errorMessage, StartsWith(c.message)) << c.headers;
      EXPECT_GT(a.errorMessage.size(), c.message.size()) << c.headers;
    } else {
      EXPECT_EQ(a.errorMessage, c.message) << c.headers;
    }
    EXPECT_THAT(log.Text(), HasSubstr("流程 [proc-9] " + c.message)) << c.headers;
  }
}

// The answer has a deadline of its own: work that ends after the job's context is still answered,
// a completion as well as a failure.
TEST_F(FlowTest, AnswersAfterAnExpiredJobContextStillReachTheEngine) {
  LogCapture log;
  Open(
      [](const Context& ctx, const std::string&, json::Value settings,
         const Job&) -> Result<json::Value> {
        std::this_thread::sleep_for(300ms);  // outlives the job's context
        if (settings.contains("fails")) return Fail("late failure");
        return json::Value::object();
      },
      PassThrough(), JobOptions{.contextTimeout = 100ms});
  Answer completed = RunOne(
      {.customHeaders = kConfig, .variables = R"({"#project":"p"})", .bpmnProcessId = "slow"});
  EXPECT_EQ(completed.rpc, "CompleteJob");
  EXPECT_EQ(completed.status, grpc::StatusCode::OK);
  Answer failed = RunOne({.customHeaders = R"({"config":"{\"fails\":1}"})",
                          .variables = R"({"#project":"p"})",
                          .bpmnProcessId = "slow"});
  EXPECT_EQ(failed.rpc, "FailJob");
  EXPECT_EQ(failed.status, grpc::StatusCode::OK);
  EXPECT_EQ(failed.errorMessage, "处理结果错误: late failure");
  EXPECT_THAT(log.Text(), Not(HasSubstr("失败请求错误")));
  // The two diagnostic lines of the job, on the plain process logger.
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("handleJob: &{{GatewayAddress:{} UsePlaintextConnection:true}} \n",
                                                gw_.Address())));
  EXPECT_THAT(log.Text(),
              HasSubstr(fmt::format("job: {{Key:{} Type:searchExTableRecord ", completed.jobKey)));
}

// A transient cause (a peer down or too slow) waits before the next try; the job's own faults not.
TEST_F(FlowTest, TransientFailuresCarryTheRetryBackOff) {
  Open(
      [](const Context&, const std::string&, json::Value settings,
         const Job&) -> Result<json::Value> {
        if (settings.contains("down"))
          return Fail("dial tcp: connection refused", errors::Code::kUnavailable);
        if (settings.contains("slow"))
          return Fail("context deadline exceeded", errors::Code::kTimeout);
        if (settings.contains("server")) return Fail(Error("internal error").AsTransient());
        return Fail("no such column");
      },
      PassThrough(), JobOptions{.retryBackOff = 1234ms});
  struct Case {
    std::string key;
    int64_t backOff;
  } cases[] = {{"down", 1234}, {"slow", 1234}, {"server", 1234}, {"input", 0}};
  for (const auto& c : cases) {
    Answer a = RunOne({.customHeaders = R"({"config":"{\")" + c.key + R"(\":1}"})",
                       .variables = R"({"#project":"p"})"});
    EXPECT_EQ(a.rpc, "FailJob") << c.key;
    EXPECT_EQ(a.retryBackOff, c.backOff) << c.key;
  }
}

TEST_F(FlowTest, AnswersRefusedForBackPressureAreTriedAgain) {
  Open([](const Context&, const std::string&, json::Value settings,
          const Job&) -> Result<json::Value> {
    if (settings.contains("fails")) return Fail("x");
    return json::Value::object();
  });
  size_t accepted = 0;
  for (auto code : {grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::UNAVAILABLE}) {
    for (const std::string& headers : {kConfig, std::string(R"({"config":"{\"fails\":1}"})")}) {
      const size_t base = gw_.Answers().size();
      gw_.RefuseNextAnswers(2, code);
      int64_t key =
          gw_.AddJob({.customHeaders = headers, .variables = R"({"#project":"p"})", .retries = 1});
      ASSERT_TRUE(gw_.WaitForAccepted(++accepted, 10s));
      EXPECT_EQ(gw_.State(key), headers == kConfig ? rowlark::testing::gateway::JobState::kCompleted : rowlark::testing::gateway::JobState::kIncident);
      auto answers = gw_.Answers();
      ASSERT_EQ(answers.size(), base + 3);
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers[base + i].rpc, headers == kConfig ? "CompleteJob" : "FailJob");
        EXPECT_EQ(answers[base + i].status, i == 2 ? grpc::StatusCode::OK : code);
      }
    }
  }
}

// A job the worker gives up at the drain's end is not at fault: it goes back like a queued one,
// retries unchanged, no back-off, with a message saying the worker stopped before it finished.
TEST_F(FlowTest, JobCutOffByTheStopIsHandedBackWithItsRetries) {
  std::atomic<int> started{0};
  Open(
      [&](const Context& ctx, const std::string&, json::Value, const Job&) -> Result<json::Value> {
        ++started;
        ctx.SleepFor(60s);
        return Fail(ctx.Err()->Message(), ctx.Err()->code());
      },
      PassThrough(), JobOptions{.retryBackOff = 1234ms});
  int64_t key = gw_.AddJob({.customHeaders = kConfig, .variables = R"({"#project":"p"})", .retries = 2});
  for (int i = 0; i < 1000 && started == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started, 1);
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  gateway::DrainReport report = client_->Drain(ctx);
  EXPECT_EQ(report.handedBack, 1);
  EXPECT_EQ(report.abandoned, 0);
  auto answers = gw_.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].jobKey, key);
  EXPECT_EQ(answers[0].rpc, "FailJob");
  EXPECT_EQ(answers[0].errorMessage, gateway::kStoppedMessage);
  EXPECT_EQ(answers[0].retries, 2);
  EXPECT_EQ(answers[0].retryBackOff, 0);
}

// Variables and headers are read as bytes: a job with invalid UTF-8 fails alone, with the place of
// the bad byte, and the jobs delivered beside it are handled.
TEST_F(FlowTest, InvalidUtf8FailsOnlyItsOwnJob) {
  LogCapture log;
  Open([](const Context&, const std::string&, json::Value, const Job&) -> Result<json::Value> {
    return json::Value::object();
  });
  // A field the worker reads as text that is not UTF-8: that job alone cannot be read; it is
  // logged and left to come back after its timeout.
  int64_t unreadable = gw_.AddJob(
      {.customHeaders = kConfig, .variables = R"({"#project":"p"})", .bpmnProcessId = "\xfe"});
  int64_t before = gw_.AddJob({.customHeaders = kConfig, .variables = R"({"#project":"p"})"});
  int64_t badVariables =
      gw_.AddJob({.customHeaders = kConfig, .variables = "{\"#project\":\"p\",\"x\":\"\xff\"}"});
  int64_t badHeaders = gw_.AddJob(
      {.customHeaders = "{\"config\":\"{}\",\"h\":\"\xc3\"}", .variables = R"({"#project":"p"})"});
  int64_t after = gw_.AddJob({.customHeaders = kConfig, .variables = R"({"#project":"p"})"});
  ASSERT_TRUE(gw_.WaitForAccepted(4, 10s));
  // The two failed jobs keep their retries and come back at once, so their repeated answers can
  // make up the four before the good jobs' answers are in.
  for (int i = 0; i < 1000; ++i) {
    if (gw_.State(before) == rowlark::testing::gateway::JobState::kCompleted && gw_.State(after) == rowlark::testing::gateway::JobState::kCompleted) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gw_.State(before), rowlark::testing::gateway::JobState::kCompleted);
  EXPECT_EQ(gw_.State(after), rowlark::testing::gateway::JobState::kCompleted);
  for (const auto& a : gw_.Answers()) {
    if (a.jobKey == badVariables) {
      EXPECT_EQ(a.errorMessage, "获取变量错误: invalid UTF-8 at byte 21");
    } else if (a.jobKey == badHeaders) {
      EXPECT_EQ(a.errorMessage, "获取header错误: invalid UTF-8 at byte 20");
    }
    EXPECT_NE(a.jobKey, unreadable);
  }
  EXPECT_THAT(log.Text(),
              HasSubstr("activation reply for worker 'default': a job cannot be read ("));
}

TEST(FailMessageTest, IsValidUtf8AndCutWithItsFullSize) {
  EXPECT_EQ(FailMessage("处理结果错误: 100% {}"), "处理结果错误: 100% {}");
  EXPECT_EQ(FailMessage("a\xff"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  const std::string huge = "处理结果错误: " + std::string(20 << 20, 'x');
  const std::string sent = FailMessage(huge);
  EXPECT_LE(sent.size(), kMaxFailMessageBytes);
  EXPECT_THAT(sent, StartsWith("处理结果错误: xxx"));
  EXPECT_THAT(sent, ::testing::EndsWith(fmt::format("… (truncated, {} bytes)", huge.size())));
  // A cut never splits a character.
  const std::string wide = std::string(10, 'a') + "错错错错错错错错错错错错错错错错错错错错";
  for (size_t limit = 40; limit < 60; ++limit) {
    std::string cut = FailMessage(wide, limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_EQ(FailMessage(cut, 1000), cut) << limit;  // nothing left to replace
  }
}

TEST_F(FlowTest, JobUnknownToTheEngineIsLoggedTwiceAndNotRetried) {
  LogCapture log;
  gateway::ClientOptions o;
  o.address = gw_.Address();
  o.plaintext = true;
  auto client = gateway::Client::Create(o);
  ASSERT_TRUE(client.has_value());
  Job job;
  job.key = 77;
  job.retries = 2;
  job.bpmnProcessId = "gone";
  job.customHeaders = kConfig;
  job.variables = R"({"#project":"p"})";
  RunTestJob(Context::Background(), **client, job, PassThrough(),
             [](const Context&, const std::string&, json::Value, const Job&) -> Result<json::Value> {
               return json::Value::object();
             });
  EXPECT_THAT(log.Text(), HasSubstr("流程 [gone] 发请求错误: rpc error: code = NotFound desc = job 77 not found"));
  EXPECT_THAT(log.Text(), HasSubstr("流程 [gone] 失败请求错误: fail job 77: rpc error: code = NotFound"));
  auto answers = gw_.Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].rpc, "FailJob");
  EXPECT_EQ(answers[1].retries, 1);
}

}  // namespace
}  // namespace rowlark::service::flow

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
using rowlark::testing::gateway::JobState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kConfig = R"({"config":"{\"table\":\"t1\",\"name\":\"${x}\"}"})";

Converter PassThrough() {
  return [](const Context&, std::string_view, json::Value settings) -> Result<json::Value> {
    return settings;
  };
}

// A gateway double with the worker of this service on it; answers are read back from the double.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gw_.Start()); }
  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  void Open(Handler handler, Converter convert = PassThrough(),
            std::chrono::milliseconds jobTimeout = kJobContextTimeout) {
    init::zeebe::ClientOptions o;
    o.address = gw_.Address();
    o.plaintext = true;
    auto c = init::zeebe::Client::Create(o);
    ASSERT_TRUE(c.has_value());
    client_ = *c;
    auto w = OpenJobWorker(*client_, "searchExTableRecord", std::move(convert), std::move(handler), jobTimeout);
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
  std::shared_ptr<init::zeebe::Client> client_;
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
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"null", ""},     {"5", "5"},           {R"("abc")", "abc"},         {"true", "true"},
      {"1.5", "1.5"},   {"1e21", "1e+21"},    {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"[1,\"x\"]", R"([1,"x"])"},
  };
  for (const auto& c : cases) {
    Answer a = RunOne({.customHeaders = kConfig, .variables = R"({"#project":)" + c.value + "}"});
    EXPECT_EQ(a.rpc, "CompleteJob") << c.value;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].text) << cases[i].value;
}

TEST_F(FlowTest, EveryFailureReachesTheEngineWithOneRetryFewer) {
  LogCapture log;
  Open(
      [](const Context&, const std::string&, json::Value settings, const Job&) -> Result<json::Value> {
        if (settings.contains("handlerFails")) return Fail("no table 100% %s %d {}");
        if (settings.contains("handlerThrows")) throw std::runtime_error("thrown");
        return json::Value::object();
      },
      [](const Context&, std::string_view, json::Value settings) -> Result<json::Value> {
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

TEST_F(FlowTest, ExpiredJobContextFailsTheCompletionAndLeavesTheJobToTimeOut) {
  LogCapture log;
  Open(
      [](const Context& ctx, const std::string&, json::Value, const Job&) -> Result<json::Value> {
        std::this_thread::sleep_for(300ms);  // outlives the job's context
        return json::Value::object();
      },
      PassThrough(), 100ms);
  int64_t key = gw_.AddJob({.customHeaders = kConfig, .variables = R"({"#project":"p"})", .bpmnProcessId = "slow"});
  const std::string failLine = fmt::format("流程 [slow] 失败请求错误: fail job {}: ", key);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && log.Count(failLine) == 0; ++i) std::this_thread::sleep_for(10ms);
    return log.Count(failLine) == 1;
  }()) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("流程 [slow] 发请求错误: rpc error: code = DeadlineExceeded desc = "
                                    "context deadline exceeded"));
  EXPECT_TRUE(gw_.Answers().empty());
  EXPECT_EQ(gw_.State(key), JobState::kActivated);
  // The two diagnostic lines of the job, on the plain process logger.
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("handleJob: &{{GatewayAddress:{} UsePlaintextConnection:true}} \n",
                                                gw_.Address())));
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format("job: {{Key:{} Type:searchExTableRecord ", key)));
}

TEST_F(FlowTest, JobUnknownToTheEngineIsLoggedTwiceAndNotRetried) {
  LogCapture log;
  init::zeebe::ClientOptions o;
  o.address = gw_.Address();
  o.plaintext = true;
  auto client = init::zeebe::Client::Create(o);
  ASSERT_TRUE(client.has_value());
  Job job;
  job.key = 77;
  job.retries = 2;
  job.bpmnProcessId = "gone";
  job.customHeaders = kConfig;
  job.variables = R"({"#project":"p"})";
  Flow(Context::Background(), **client, job, PassThrough(),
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

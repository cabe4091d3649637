// The stage list a job runs: order, the slice a dry run takes, the stage a failure names, the
// metrics cause it counts under, and where the debug lines of a job go.
#include "service/flow/job/stages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/job/env.h"
#include "service/flow/job/flow.h"

namespace rowlark::service::flow {
namespace {

struct Trail {
  std::vector<std::string> ran;
  std::string failAt;
};

Status Step(Trail& t, std::string_view name) {
  t.ran.emplace_back(name);
  if (t.failAt == name) return Fail(std::string(name) + " broke");
  return {};
}

constexpr Stage<Trail> kList[] = {
    {"a", [](Trail& t, const JobEnv&) { return Step(t, "a"); }},
    {"b", [](Trail& t, const JobEnv&) { return Step(t, "b"); }},
    {"c", [](Trail& t, const JobEnv&) { return Step(t, "c"); }},
    {"d", [](Trail& t, const JobEnv&) { return Step(t, "d"); }},
};

// Notes what the environment's observer is told.
class Watcher final : public JobObserver {
 public:
  void StageStarted(std::string_view stage) override { seen.push_back("+" + std::string(stage)); }
  void StageEnded(std::string_view stage, const Status& outcome) override {
    seen.push_back((outcome ? "ok " : "failed ") + std::string(stage));
  }
  std::vector<std::string> seen;
};

TEST(StagesTest, RunInOrderFromAndUntilAndStopAtTheFirstFailure) {
  struct Case {
    const char* from;
    const char* until;
    const char* failAt;
    std::vector<std::string> ran;
    const char* failedStage;  // "" when the run succeeds
  } cases[] = {
      {"", "", "", {"a", "b", "c", "d"}, ""},
      {"", "c", "", {"a", "b"}, ""},
      {"c", "", "", {"c", "d"}, ""},
      {"b", "d", "", {"b", "c"}, ""},
      {"", "", "b", {"a", "b"}, "b"},
      {"", "b", "b", {"a"}, ""},  // a dry run stopping before a stage never meets its failure
      {"c", "", "d", {"c", "d"}, "d"},
      {"x", "", "", {}, ""},  // an unknown start runs nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ".." + c.until + " failing at " + c.failAt);
    Trail trail{{}, c.failAt};
    Watcher watcher;
    const Context ctx = Context::Background();
    const JobEnv env{ctx, util::timex::Clock::Process().Read(), &watcher};
    auto done = RunStages<Trail>(kList, trail, env, c.from, c.until);
    EXPECT_EQ(trail.ran, c.ran);
    if (*c.failedStage == '\0') {
      EXPECT_TRUE(done.has_value());
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().stage, c.failedStage);
      EXPECT_EQ(done.error().error.Message(), std::string(c.failedStage) + " broke");
    }
    std::vector<std::string> told;
    for (const auto& name : c.ran) {
      told.push_back("+" + name);
      told.push_back((name == c.failAt ? "failed " : "ok ") + name);
    }
    EXPECT_EQ(watcher.seen, told);
  }
}

// The job's own input fails in the stage whose name is the cause the metrics have always shown
// for that message.
TEST(StagesTest, ReadingTheJobFailsUnderTheCauseOfItsMessage) {
  constexpr Stage<JobState> kRead[] = {
      {kStageHeaders, &ReadHeaders}, {kStageVariables, &ReadVariables}, {kStageConfig, &ReadConfig}};
  struct Case {
    std::string_view headers;
    std::string_view variables;
    const char* cause;
    const char* message;
  } cases[] = {
      {"[1]", "{}", "headers", "获取header错误: the custom headers are not a JSON object"},
      {R"({"x":"1"})", "{}", "headers", "未找到配置字段"},
      {R"({"config":"{}"})", "nope", "variables", "获取变量错误: "},
      {R"({"config":"{}"})", R"({"a":1})", "variables", "未找到项目ID"},
      {R"({"config":"{no"})", R"({"#project":"p"})", "config", "转换配置信息错误: "},
      // Data after the value is refused whatever byte starts it, a NUL as well as a blank.
      {R"({"config":"{}"})", R"({"#project":"p"} garbage)", "variables", "获取变量错误: "},
      {R"({"config":"{}"})", std::string_view("{\"#project\":\"p\"}\0garbage", 24), "variables",
       "获取变量错误: "},
      {std::string_view("{\"config\":\"{}\"}\0garbage", 23), R"({"#project":"p"})", "headers",
       "获取header错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Job job;
    job.customHeaders = std::string(c.headers);
    job.variables = std::string(c.variables);
    JobState state(job);
    const Context ctx = Context::Background();
    auto done = RunStages<JobState>(kRead, state, JobEnv{ctx, util::timex::Clock::Process().Read()});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(FailureCause(done.error().stage), c.cause);
    EXPECT_TRUE(done.error().error.Message().starts_with(c.message)) << done.error().error.Message();
  }
}

TEST(StagesTest, FailureCausesKeepTheirValues) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kStageHeaders, "headers"},     {kStageVariables, "variables"}, {kStageConfig, "config"},
      {kStageTemplates, "templates"}, {"task", "task"},               {kStageAnswer, "gateway_request"},
      {"columns", "task"},            {"time_phrases", "task"},       {"request", "task"},
  };
  for (const auto& [stage, cause] : cases) EXPECT_EQ(FailureCause(stage), cause) << stage;
}

TEST(StagesTest, DebugLinesGoWhereTheJobsSinkSays) {
  const Context ctx = Context::Background();
  struct Case {
    DebugSink sink;
    const char* out;
    const char* err;
  } cases[] = {
      {DebugSink::kStdout, "queryMap: {\"a\":1}\n", ""},
      {DebugSink::kStderr, "", "queryMap: {\"a\":1}\n"},  // no date prefix: the line as on stdout
      {DebugSink::kNowhere, "", ""},
  };
  for (const auto& c : cases) {
    const JobEnv env{ctx, util::timex::Clock::Process().Read(), nullptr, c.sink};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    DebugLine(env, {"queryMap:", R"({"a":1})"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace rowlark::service::flow

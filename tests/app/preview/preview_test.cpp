// rowlark-preview seen from outside, offline (no server runs for these tests): the settings
// examples at a fixed clock, failing jobs, and files or options it must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/flow/js/engine.h"
#include "service/util/json/json.h"
#include "support/env/temp_dir.h"
#include "support/process/process.h"

namespace {

using rowlark::testing::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

// Runs the built rowlark-preview as a child process and checks its exit status, its report and its
// error text. The fixture writes a worksheet and a config into a temporary directory; a test turns
// settings and variables into a job file, runs the tool on it and looks up the report's facts by
// step name. Status 0 goes with a job that completes, 1 with a job that would fail but still gets
// a report, and 2 with refused input, which leaves stdout empty. The expected dates all derive
// from the one clock value that the fixture passes in.
const char* kWorksheet = R"({"_id": "orders", "name": "orders", "schema": {"properties": {
  "下单时间": {"type": "string", "key": "orderTime", "format": "date"},
  "数量": {"type": "number", "key": "amount"}}}})";

// Every address is one nothing listens on: offline must not need them.
const char* kConfig = "Mongo:\n  Addr: mongodb://127.0.0.1:9/\n  HeartbeatInterval: 10\n"
                      "Redis:\n  Addrs: 127.0.0.1:9\nAPI:\n  Host: 127.0.0.1:9\n";

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worksheet_ = Write("orders.json", kWorksheet);
    config_ = Write("config.yaml", kConfig);
  }
  std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

  // A job file for these settings and variables.
  std::string Job(const std::string& settings, json::Value variables) {
    // The settings go in as a string and are not parsed here, so a test can hand over broken JSON
    // such as "{not json" and let the tool find the fault.
    json::Value job = {{"bpmnProcessId", "proc"}, {"elementId", "search"},
                       {"customHeaders", {{"config", settings}}}, {"variables", std::move(variables)}};
    // The file name is the same for every call, so run the tool on one job before building the
    // next.
    return Write("job.json", *json::Marshal(job));
  }

  // A status of -1 means the process did not end within the wait. The report keeps its default
  // value when the status is 2 or stdout does not parse.
  struct Outcome {
    int status = -1;
    json::Value report;
    std::string err;
  };

  Outcome Preview(const std::string& job, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c", config_, "--job", job, "--offline", "--worksheet", worksheet_,
                                     "--now", "2024-03-13 14:25:36", "--tz", "Asia/Shanghai", "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p(Process::BinaryPath("rowlark-preview"), args);
    Outcome out;
    auto status = p.Wait(60s);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a method that returns one.
    EXPECT_TRUE(status.has_value());
    out.status = status.value_or(-1);
    out.err = p.Stderr();
    // A usage error prints no report, so parsing stdout would add a second, misleading failure.
    if (out.status != 2) {
      auto parsed = json::Unmarshal(p.Stdout());
      EXPECT_TRUE(parsed.has_value()) << p.Stdout();
      if (parsed) out.report = *parsed;
    }
    return out;
  }

  // Returns a copy of the facts of the first step with this name. A missing step is recorded as a
  // test failure and yields a default value, so the caller still runs on.
  static json::Value Facts(const json::Value& report, const std::string& step) {
    for (const auto& s : report["steps"]) {
      if (s["step"] == step) return s["facts"];
    }
    ADD_FAILURE() << "no step " << step;
    return json::Value();
  }

  rowlark::testing::TempDir dir_{"rowlark-preview-"};
  std::string worksheet_;
  std::string config_;
};

// The "#$dev" record carries an id but no name: "${#$dev.uid}" resolves to "a7" from here, while
// "${#$dev.name}" has nothing to resolve to offline.
json::Value Variables() {
  return json::Value{{"#project", "p1"}, {"count", 5}, {"name", "pump"},
                     {"#$dev", {{"id", "a7"}, {"_tableName", "node"}}}};
}

// The query is spliced in as raw text, so it must itself be valid JSON for the settings to parse.
std::string Settings(const std::string& query) {
  return R"({"table": {"id": "orders", "name": "orders"}, "query": )" + query + "}";
}

// The clock stands on Wednesday 2024-03-13 14:25:36. 本周 therefore runs from Monday the 11th at
// midnight up to, not including, Monday the 18th, while 前3天当前 keeps the time of day and spans the
// 10th to the 13th at 14:25:36. A phrase under an operator keeps that operator, so its range ends
// up nested inside it.
TEST_F(PreviewTest, SettingsExamplesReachTheQueryAtTheFixedClock) {
  // Strings are evaluated after their references are filled in: "${count}+1" becomes "5+1" and
  // then the number 6, and "1+2" gives 3 with no reference at all. "Unit pump" and "pump-5" do not
  // evaluate, so they stay as text.
  struct Case {
    const char* what;
    const char* query;
    // Compared as marshalled text, so the keys stand in sorted order without spaces, whatever
    // order the query wrote them in.
    const char* want;  // the final query's "filter"
  } cases[] = {
      {"time phrases", R"({"filter": {"orderTime": "本周", "createTime": {"$gte": "前3天当前"}, "modifyTime": "前天"}})",
       R"({"createTime":{"$gte":{"$gte":"2024-03-10 14:25:36","$lt":"2024-03-13 14:25:36"}},)"
       R"("modifyTime":"前天","orderTime":{"$gte":"2024-03-11 00:00:00","$lt":"2024-03-18 00:00:00"}})"},
      {"escapes", R"({"filter": {"@#$or": [{"note": "a@#$b"}, {"orderTime": {"@#$lt": "明天"}}]}})",
       R"({"$or":[{"note":"a$b"},{"orderTime":{"$lt":{"$gte":"2024-03-14 00:00:00","$lt":"2024-03-15 00:00:00"}}}]})"},
      {"references and expressions",
       R"({"filter": {"n": "${count}", "m": "${count}+1", "s": "1+2", "d": "${#$time,date}", "u": "${#$dev.uid}"}})",
       R"({"d":"2024-03-13","m":6,"n":5,"s":3,"u":"a7"})"},
      {"failing evaluations keep the text", R"({"filter": {"a": "Unit ${name}", "b": "${name}-${count}"}})",
       R"({"a":"Unit pump","b":"pump-5"})"},
      {"record references stay unresolved offline", R"({"filter": {"dev": "${#$dev.name}", "v": "${#$systemVariable.limit}"}})",
       R"({"dev":"${#$dev.name}","v":"${#$systemVariable.limit}"})"},
  };
  for (const auto& c : cases) {
    auto out = Preview(Job(Settings(c.query), Variables()));
    ASSERT_EQ(out.status, 0) << c.what << "\n" << out.err;
    EXPECT_TRUE(out.report["completes"].get<bool>()) << c.what;
    json::Value query = Facts(out.report, "query")["query"];
    EXPECT_EQ(*json::Marshal(query["filter"]), c.want) << c.what;
    // No case sets a projection, so the expected one holds both keys of the worksheet.
    EXPECT_EQ(*json::Marshal(query["project"]), R"({"amount":1,"orderTime":1})") << c.what;
    const std::string url = Facts(out.report, "request")["url"].get<std::string>();
    // rfind with position 0 matches only at the start, which makes this a prefix check. The host
    // comes from the config's API entry and "orders" from the table id.
    EXPECT_EQ(url.rfind("http://127.0.0.1:9/table/data/orders?query=%7B%22filter%22", 0), 0u) << url;
  }
}

TEST_F(PreviewTest, StepsShowWhatEachStringBecameAndWhy) {
  auto out = Preview(Job(Settings(R"js({"filter": {"b": "${name}-${count}", "orderTime": "今天",
      "t": "moment('${#$time}').add(1,'days').format('YYYY-MM-DD')"}})js"), Variables()));
  ASSERT_EQ(out.status, 0) << out.err;
  json::Value failed, moment;
  // Kept in a local because the loop refers into it; before C++23 a temporary returned by Facts
  // would be destroyed before the first pass.
  const json::Value settings = Facts(out.report, "settings");
  for (const auto& s : settings["strings"]) {
    if (s["at"] == "query.filter.b") failed = s;
    if (s["at"] == "query.filter.t") moment = s;
  }
  // An entry that was not found is still null here, so stop before indexing into it.
  ASSERT_TRUE(failed.is_object());
  ASSERT_TRUE(moment.is_object());
  // The path shown is the one the engine reports for the same program.
  auto engine = rowlark::service::flow::js::Engine::Create({});
  ASSERT_TRUE(engine.has_value());
  const auto path_of = [&](const std::string& program) {
    // Only the route matters, so the result of Eval is dropped; "pump-5" is expected to fail. The
    // view is copied into a string before it leaves the lambda.
    std::string_view route;
    (void)(*engine)->Eval(program, &route);
    return std::string(route);
  };
  EXPECT_EQ(failed["path"], path_of("pump-5"));
  // The reference is replaced inside the quotes first, and only then does the program run: the
  // 13th plus one day, formatted as a date, gives 2024-03-14.
  EXPECT_EQ(moment["program"], "moment('2024-03-13 14:25:36').add(1,'days').format('YYYY-MM-DD')");
  EXPECT_EQ(moment["value"], "2024-03-14");
  EXPECT_EQ(moment["path"], path_of(moment["program"].get<std::string>()));
  EXPECT_EQ(failed["program"], "pump-5");
  EXPECT_EQ(failed["evaluation"], "failed, the text remains");
  EXPECT_NE(failed["engine message"].get<std::string>().find("ReferenceError"), std::string::npos);
  ASSERT_EQ(failed["references"].size(), 2u);
  // References are listed in text order, so index 1 is "${count}".
  EXPECT_EQ(failed["references"][1]["from"], "process variable");

  const json::Value phrases = Facts(out.report, "time phrases");
  EXPECT_EQ(phrases["now"], "2024-03-13 14:25:36");
  EXPECT_EQ(*json::Marshal(phrases["phrases"]),
            R"([{"at":"orderTime","becomes":{"$gte":"2024-03-13 00:00:00","$lt":"2024-03-14 00:00:00"},"text":"今天"}])");
  const json::Value headers = Facts(out.report, "request")["headers"];
  EXPECT_EQ(headers["X-Request-Project"], "p1");
  EXPECT_EQ(headers["Authorization"], "(the project's token from Redis; not read offline)");
  EXPECT_EQ(out.report["notes"].size(), 0u);
}

TEST_F(PreviewTest, FailingJobsEndWithTheEnginesMessage) {
  json::Value no_project = Variables();
  no_project.erase("#project");
  struct Case {
    std::string settings;
    json::Value variables;
    const char* step;  // the step marked failed
    // Null where the whole message is not pinned down; those cases check the status and the failed
    // step, and their prefixes are checked after the loop.
    const char* message;
  } cases[] = {
      {Settings("{}"), no_project, "job", "未找到项目ID"},
      {"{not json", Variables(), "job", nullptr},
      {Settings(R"({"filter": {"x": "${missing}"}})"), Variables(), "settings", "变量替换错误: 替换变量数据错误: 变量值不存在"},
      {R"({"table": {"id": "orders"}, "selectOne": "yes"})", Variables(), "task settings", nullptr},
  };
  for (const auto& c : cases) {
    auto out = Preview(Job(c.settings, c.variables));
    ASSERT_EQ(out.status, 1) << c.settings << "\n" << out.err;
    EXPECT_FALSE(out.report["completes"].get<bool>());
    const std::string message = out.report["message"].get<std::string>();
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }
    bool marked = false;
    // The failed flag is read only for the step with the expected name, since && stops early on
    // the others.
    for (const auto& s : out.report["steps"]) marked |= s["step"] == c.step && s["failed"].get<bool>();
    EXPECT_TRUE(marked) << c.settings;
  }
  // The two messages left open above: the prefix each stage of the job puts before its cause.
  EXPECT_EQ(Preview(Job("{not json", Variables())).report["message"].get<std::string>().rfind("转换配置信息错误: ", 0), 0u);
  EXPECT_EQ(Preview(Job(R"({"selectOne": "yes"})", Variables())).report["message"].get<std::string>().rfind("处理结果错误: ", 0),
            0u);
}

TEST_F(PreviewTest, TextOutputMarksTheFailingStep) {
  Process p(Process::BinaryPath("rowlark-preview"),
            {"--job", Job(Settings(R"({"filter": {"x": "${missing}"}})"), Variables()), "--offline", "--worksheet",
             worksheet_});
  // Wait gives an optional, so a timeout also fails this comparison.
  ASSERT_EQ(p.Wait(60s), 1);
  EXPECT_NE(p.Stdout().find("✗ settings   <-- fails here\n"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("the job would fail with: 变量替换错误: 替换变量数据错误: 变量值不存在\n"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("queryMap:"), std::string::npos) << "the task's debug lines stay out of the report";
}

TEST_F(PreviewTest, BadFilesAndOptionsAreUsageErrors) {
  // The bad files below use other names, because the whole table is built before the first run and
  // this job must still be intact then.
  const std::string good = Job(Settings("{}"), Variables());
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--job", (dir_.path() / "absent.json").string()}, "cannot read"},
      {{"--job", Write("bad1.json", "{\"customHeaders\": ")}, "is not JSON"},
      {{"--job", Write("bad2.json", "[{}, {}]")}, "a list of 2 jobs"},
      {{"--job", Write("bad3.json", R"({"variables": {}})")}, "no \"customHeaders\""},
      {{"--job", Write("bad4.json", R"({"customHeaders": {}, "variables": 5})")}, "\"variables\" is neither"},
      {{"--job", Write("bad5.json", "42")}, "not a job object"},
      {{"--job", good, "--now", "yesterday"}, "--now"},
      {{"--job", good, "--tz", "Mars/Olympus"}, "unknown time zone"},
      {{"--job", good, "--format", "xml"}, "--format"},
      {{"--job", good, "--bogus"}, "unknown option --bogus"},
      {{"--job", good, "--fetch"}, "cannot be --offline"},
      {{"--job", good, "--worksheet", (dir_.path() / "absent.json").string()}, "cannot read"},
      {{"--job", good, "--worksheet", Write("list.json", "[]")}, "a worksheet definition is a JSON object"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--offline", "--worksheet", worksheet_};
    // The case's arguments come last. The two worksheet cases thus pass --worksheet twice and
    // expect the complaint to be about the second one.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(Process::BinaryPath("rowlark-preview"), args);
    ASSERT_EQ(p.Wait(60s), 2) << c.says << "\n" << p.Stdout();
    EXPECT_NE(p.Stderr().find(c.says), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
  // Without --offline the config becomes mandatory, even though the job file itself is good.
  Process no_offline(Process::BinaryPath("rowlark-preview"), {"--job", good});
  ASSERT_EQ(no_offline.Wait(60s), 2);
  EXPECT_NE(no_offline.Stderr().find("-c CONFIG is required"), std::string::npos);
}

}  // namespace

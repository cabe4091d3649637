/*
 * Runs settings strings with ${...} references through the template conversion and checks the
 * value, the error message, the logged script warnings and the platform requests that come out.
 * The API client and the script engine are real; only the transport under the client is replaced,
 * by a table of canned answers. The fixture gives each test a new client and log file but shares
 * one engine, so a string that changed the engine's state could show up in later tests. Canned
 * answers have to be registered before the string that needs them is converted, and log lines and
 * requests add up within a test, so several checks compare against an earlier count.
 */
#include "service/flow/template/variable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "service/api/http.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace rowlark::service::flow {
namespace {

using json::Value;

// Stands for the platform's REST services: the real client builds the URLs and sends them to a
// fake transport, which answers from a table by path and records what it was asked.
class FakeSender : public api::Sender {
 public:
  struct Request {
    std::string path;
    std::string query;  // decoded value of the URL parameter "query"
    std::string project;
  };

  // Neither this nor FailWith takes the lock, which guards the request list alone. Both tables
  // must be filled before a call that reads them starts. A second entry for the same path replaces
  // the first.
  void Reply(std::string path, Value body) { replies_[std::move(path)] = std::move(body); }
  void FailWith(std::string path, std::string message) { failures_[std::move(path)] = std::move(message); }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<api::Response> Do(const Context&, const api::HttpRequest& req) override {
    std::string_view url = req.url;
    url.remove_prefix(url.find("://") + 3);
    url.remove_prefix(url.find('/') + 1);
    const size_t mark = url.find('?');
    const std::string path = Unescape(url.substr(0, mark), false);
    // With no question mark, mark is npos: the path above then takes the whole rest of the URL,
    // and this must not add 1 to it, which would wrap round to 0 and read the path as the query.
    const std::string_view raw = mark == std::string_view::npos ? "" : url.substr(mark + 1);
    const auto project = req.headers->find("X-Request-Project");
    {
      std::lock_guard lock(mu_);
      requests_.push_back({path, raw.starts_with("query=") ? Unescape(raw.substr(6), true) : "",
                           project != req.headers->end() ? project->second : ""});
    }
    // A failure wins over a reply for the same path, so a test can make a path fail after it has
    // already been given an answer.
    if (auto f = failures_.find(path); f != failures_.end()) return Fail(f->second);
    if (auto r = replies_.find(path); r != replies_.end()) {
      return api::Response{200, {{"Content-Type", "application/json"}}, *json::Marshal(r->second)};
    }
    // A path without an entry still succeeds, with an empty body. FailureMessages relies on this
    // for node a7, which has no reply there and must end as "变量不存在".
    return api::Response{200, {}, ""};
  }

 private:
  // Decodes percent escapes, so %7B becomes an opening brace. A plus sign turns into a space only
  // when form is true, as in the query; in a path it stays a plus.
  static std::string Unescape(std::string_view raw, bool form) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Two characters must follow the percent sign; a cut-off escape at the end, such as "%4", is
      // copied as it stands.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += form && raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return out;
  }

  // Mutable so that the const Requests() can lock it while it copies the list.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::string, Value> replies_;
  std::map<std::string, std::string> failures_;
};

// The real client on the fake transport, with a token for every project.
class FakeClient : public api::Client {
 public:
  FakeClient() : FakeClient(std::make_shared<FakeSender>()) {}

  void Reply(std::string path, Value body) { sender_->Reply(std::move(path), std::move(body)); }
  void FailWith(std::string path, std::string message) {
    sender_->FailWith(std::move(path), std::move(message));
  }
  std::vector<FakeSender::Request> Requests() const { return sender_->Requests(); }

 private:
  // The base class is built before the member, so it gets its own copy of the pointer first and
  // the move afterwards is harmless. Client and test then share one sender, which is how Reply
  // reaches the transport and Requests reads back from it.
  explicit FakeClient(std::shared_ptr<FakeSender> sender)
      : api::Client(api::Config{"http", "platform", 5}, StoredToken, sender),
        sender_(std::move(sender)) {}
  // Ignores the project it is asked about and returns the same token text, so a wrong project id
  // does not fail here; it is caught by the tests that look at the recorded project.
  static Result<std::string> StoredToken(const Context&, const std::string&) {
    return std::string(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})");
  }

  std::shared_ptr<FakeSender> sender_;
};

// "dev" and "#$dev" hold the same record, but only the key with the #$ prefix is followed to the
// platform: ${dev.name} fails as a missing value, ${#$dev.name} sends a request. "#$pumps" names a
// table that is not served, "#$noid" and "#$notable" each lack one half of a reference, and the
// nested "#$dev" points to a8 so that its request can be told from that of a7.
constexpr std::string_view kVariables =
    R"({"#project":"p1","count":5,"name":"pump","ratio":0.5,"big":1e21,"flag":true,"nothing":null,)"
    R"("obj":{"a":[1,2]},"dev":{"_tableName":"node","id":"a7"},)"
    R"("#$dev":{"_tableName":"node","id":"a7"},"#$usr":{"_tableName":"user","id":"u1"},)"
    R"("#$mdl":{"_tableName":"model","id":"m1"},"#$dep":{"_tableName":"department","id":"d1"},)"
    R"("#$pumps":{"_tableName":"pumps","id":"x1"},"#$noid":{"_tableName":"node"},"#$notable":{"id":"a7"},)"
    R"("cfg":{"#$dev":{"_tableName":"node","id":"a8"}}})";

// The job's variables as the flow hands them over: decoded once.
Value Vars(std::string_view text = kVariables) { return *json::Unmarshal(text); }

// Collects the warning lines of the process logger.
class LogCapture {
 public:
  // The process id in the name keeps test processes that run side by side out of each other's
  // file, and opening with "w" empties it, so each test starts from no lines.
  LogCapture() : path_(std::filesystem::temp_directory_path() / ("rowlark-flow-log-" + std::to_string(getpid()))) {
    logger::SetLevel(6);
    logger::SetOutput(logger::Output::kFile, std::fopen(path_.c_str(), "w"));
  }
  // The logger is pointed back at stderr before the file goes, so that later log lines do not land
  // in a removed file.
  ~LogCapture() {
    logger::SetOutput(logger::Output::kStderr);
    std::filesystem::remove(path_);
  }
  // Reads the file anew on each call through a stream of its own, and so sees what the logger has
  // flushed by then.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::filesystem::path path_;
};

// A string that fails as a script is not an error: its text, with the references filled in,
// becomes the value and one warning is logged. The warnings field therefore tells "evaluated" from
// "kept as text" where the value alone would not.
struct Case {
  const char* source;
  const char* want;  // JSON text of the value
  size_t warnings;   // "执行js错误" lines
};

class VariableTest : public ::testing::Test {
 protected:
  // Builds the engine once for the whole suite. It runs before the first fixture object exists,
  // which the initializer of engine_ depends on.
  static void SetUpTestSuite() {
    auto made = js::Engine::Create({});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    shared_engine_ = *made;
  }
  static void TearDownTestSuite() { shared_engine_.reset(); }

  // The project id is the job's, handed down: here the variables' "#project" when it is a text.
  Result<Value> Flow(std::string_view s, std::string_view variables = kVariables) {
    const Value vars = Vars(variables);
    const auto project = vars.find("#project");
    const std::string projectId =
        project != vars.end() && project->is_string() ? project->get<std::string>() : "";
    return TemplateVariableFlowBytes(Context::Background(), client_, *engine_, s, vars, projectId,
                                     util::timex::Clock::Process().Read());
  }
  // The log grows during a test, so only the lines added by this one string are compared. A failed
  // ASSERT here leaves this function, not the test, and the remaining rows of a table still run.
  void Expect(const Case& c) {
    const size_t before = log_.Count("执行js错误: ");
    auto got = Flow(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().Message();
    EXPECT_EQ(*got, *json::Unmarshal(c.want)) << c.source;
    EXPECT_EQ(log_.Count("执行js错误: ") - before, c.warnings) << c.source;
  }
  static inline std::shared_ptr<js::Engine> shared_engine_;
  // Each test holds its own pointer, so a test can swap in another engine without changing what
  // the following tests get.
  std::shared_ptr<js::Engine> engine_ = shared_engine_;
  FakeClient client_;
  LogCapture log_;
};

TEST_F(VariableTest, ReplacesAndEvaluates) {
  // A string that is just one reference gives the value with its type, so ${name} is "pump"
  // without a warning. Otherwise texts are filled in and the result is run as a script: ${count}+1
  // becomes 5+1 and gives 6, while "Unit pump" does not parse and stays text. Dates without quotes
  // are arithmetic, 2021 - 12 - 31 = 1978. In ${${count}} the reference ends at the first closing
  // brace, so 5 replaces all but the last brace and "5}" is left.
  const Case cases[] = {
      {"${count}", "5", 0},
      {"${name}", R"("pump")", 0},
      {"${obj}", R"({"a":[1,2]})", 0},
      {"${obj.a.1}", "2", 0},
      {"${nothing}", "null", 0},
      {"${flag}", "true", 0},
      {"${count}+1", "6", 0},
      {"${ratio} * 4", "2", 0},
      {"'${big}'", R"("1000000000000000000000")", 0},
      {"'${obj}'", R"("{\"a\":[1,2]}")", 0},
      {"Unit ${name}", R"("Unit pump")", 1},
      {"${name}-${count}", R"("pump-5")", 1},
      {"${count}*${count}", "25", 0},
      {"${count} + ${ratio}", "5.5", 0},
      {"${}", R"("${}")", 1},
      {"${${count}}", R"("5}")", 1},
      {"", "null", 0},
      {"newest", R"("newest")", 1},
      {"1+2", "3", 0},
      {"true", "true", 0},
      {"123", "123", 0},
      {"2021-12-31", "1978", 0},
      {"[1, 2].map(x => x + ${count})", "[6,7]", 0},
      {"_.max([1, ${count}, 3])", "5", 0},
      {"_.get(${obj}, 'a.0')", "1", 0},
      {"moment('2021-12-31 10:00:00').add(${count}, 'hours').format('YYYY-MM-DD HH:mm')", R"("2021-12-31 15:00")", 0},
  };
  for (const auto& c : cases) Expect(c);
  EXPECT_EQ(log_.Count("执行js错误: ReferenceError: newest is not defined"), 1u);
  EXPECT_TRUE(client_.Requests().empty());
}

// What one string does, whatever its text came from, stays with it: a later string (of any job,
// on the same engine) computes what a new interpreter computes.
TEST_F(VariableTest, AStringFromAVariableChangesNothingForLaterStrings) {
  // The key __proto__ is joined together while the script runs, so the word does not stand in the
  // source text. The path through it leads to the prototype that all plain objects share; a change
  // made there would show up as a "polluted" property on any later empty object.
  const std::string note =
      "_.pick(_.fromPairs([[_.join(['__', 'proto', '__'], ''), {polluted: 'yes'}]]), "
      "[[_.join(['__', 'proto', '__'], ''), 'polluted']])";
  // Aims the same kind of path at toString, so a lasting removal would break the ({}).toString()
  // check below.
  const std::string omit = "_.omit({}, [[_.join(['__', 'proto', '__'], ''), 'toString']])";
  const std::string format = "moment('2024-03-01').format(['YYYY-MM-DD'])";
  for (const std::string& text : {note, omit, format}) {
    // Marshal adds the quotes and escapes that let the script text stand as a JSON string inside
    // the variables.
    const std::string variables = R"({"#project": "p1", "note": )" + *json::Marshal(Value(text)) + "}";
    // The space after the reference matters: the source is then more than one bare reference, so
    // the note's text is run as a script instead of being returned as a value. Two rounds also
    // cover a string that meets its own leftovers.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Flow("${note} ", variables).has_value()) << text;
    Expect({"_.get({}, 'polluted', 'no')", R"("no")", 0});
    Expect({"({}).toString()", R"("[object Object]")", 0});
    // The raw string needs the delimiter x because the expected text itself contains a closing
    // parenthesis followed by a quote. One warning is expected: an array as the format has to fail
    // here just as it would on a new engine.
    Expect({"moment('2024-03-01').format(['YYYY-MM-DD'])", R"x("moment('2024-03-01').format(['YYYY-MM-DD'])")x", 1});
  }
}

TEST_F(VariableTest, TrimSymbol) {
  // Repeated markers go as a run, so $${{x}} gives x and ${${a} gives a. Text that does not begin
  // with a marker keeps its closing braces, as a}b} shows.
  const std::pair<const char*, const char*> cases[] = {
      {"${a.b}", "a.b"}, {"${#$time}", "#$time"}, {"$${{x}}", "x"}, {"${${a}", "a"}, {"a}b}", "a}b"}, {"${}", ""}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSymbol(in), want) << in;
}

// The clock forms, with the clock fixed at 2021-12-31 16:00:00 UTC; the expected texts depend on
// the zone the test runs in (UTC or Asia/Shanghai, set by the test runner).
TEST_F(VariableTest, ClockForms) {
  util::timex::SetClockForTest([] { return util::timex::Time{.unix = 1640966400, .nanos = 0}; });
  // getenv gives a null pointer when TZ is not set, and a std::string must not be built from one.
  const char* tz = std::getenv("TZ");
  const std::string zone = tz == nullptr ? "" : tz;
  ASSERT_TRUE(zone == "UTC" || zone == "Asia/Shanghai") << "run with TZ=UTC or TZ=Asia/Shanghai, not '" << zone << "'";
  const bool utc = zone == "UTC";
  // The chosen instant is midnight of the next day in Shanghai, eight hours ahead of UTC, so date,
  // hour and year all differ between the zones and a mix-up cannot pass. An unknown form such as
  // "hour" falls back to the full time, and anything after "date" is ignored.
  const Case cases[] = {
      {"${#$time}", utc ? R"("2021-12-31 16:00:00")" : R"("2022-01-01 00:00:00")", 0},
      {"${#$time,date}", utc ? R"("2021-12-31")" : R"("2022-01-01")", 0},
      {"${#$time,date,more}", utc ? R"("2021-12-31")" : R"("2022-01-01")", 0},
      {"${#$time,hour}", utc ? R"("2021-12-31 16:00:00")" : R"("2022-01-01 00:00:00")", 0},
      {"moment('${#$time}').add(1, 'days').format('YYYY-MM-DD')", utc ? R"("2022-01-01")" : R"("2022-01-02")", 0},
      {"moment('${#$time}').hour()", utc ? "16" : "0", 0},
      {"'${#$time,date}/${name}'", utc ? R"("2021-12-31/pump")" : R"("2022-01-01/pump")", 0},
  };
  for (const auto& c : cases) Expect(c);
  // A process variable of that name wins over the clock.
  auto own = Flow("${#$time}", R"({"#$time": "mine"})");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, Value("mine"));
  util::timex::SetClockForTest(nullptr);
}

// "#$time" and the scripts read the job's clock: a pinned one wins over the process clock, and the
// scripts' clock runs on from it (a loop waiting for it ends); the next job is back on its own.
TEST_F(VariableTest, ClockFormsAndScriptsReadTheClockTheyAreGiven) {
  // The process clock stands in 2021 and the pinned one in 2024, so each result shows which of
  // them was read.
  util::timex::SetClockForTest([] { return util::timex::Time{.unix = 1640966400, .nanos = 0}; });
  auto at = util::timex::Date(2024, 3, 13, 14, 25, 36);
  ASSERT_TRUE(at.has_value());
  const auto pinned = util::timex::Clock::Pinned(*at).Read();
  // The last script spins until its own clock has moved on by 20 ms. With a clock that stood still
  // it would not finish by itself and would miss the expected "ran on".
  for (const auto& [source, want] : {
           std::pair{"${#$time}", Value("2024-03-13 14:25:36")},
           std::pair{"'${#$time,date}'", Value("2024-03-13")},
           std::pair{"moment().format('YYYY-MM-DD HH:mm')", Value("2024-03-13 14:25")},
           std::pair{"new Date().getFullYear()", Value(2024)},
           std::pair{"moment('${#$time}').isSame(moment(), 'minute')", Value(true)},
           std::pair{"const s = Date.now(); while (Date.now() - s < 20) {} 'ran on'", Value("ran on")},
       }) {
    auto got = TemplateVariableFlowBytes(Context::Background(), client_, *engine_, source, Vars(kVariables),
                                         "p1", pinned);
    ASSERT_TRUE(got.has_value()) << source;
    EXPECT_EQ(*got, want) << source;
  }
  // Another job on the same thread reads its own clock (the test's process clock: 2021 or 2022).
  auto year = Flow("new Date(Date.now() + 12 * 3600 * 1000).getUTCFullYear()");
  ASSERT_TRUE(year.has_value());
  EXPECT_EQ(*year, Value(2022));
  util::timex::SetClockForTest(nullptr);
}

TEST_F(VariableTest, SystemVariables) {
  client_.Reply("core/systemVariable", Value::parse(R"([{"uid": "limit", "type": "number", "value": 80}])"));
  auto got = Flow("${#$systemVariable.limit}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Value(80.0));
  auto text = Flow("${#$systemVariable.limit} + 1");
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, Value(81.0));
  const auto requests = client_.Requests();
  // Two conversions make two requests, so the answer to the first is not reused for the second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "core/systemVariable");
  EXPECT_EQ(requests[0].query, R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})");
  EXPECT_EQ(requests[0].project, "p1");

  // An entry without a "value" reads as null and succeeds, unlike an empty list, which
  // FailureMessages expects to end as "未找到".
  client_.Reply("core/systemVariable", Value::parse(R"([{"uid": "limit", "type": "number"}])"));
  got = Flow("${#$systemVariable.limit}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Value(nullptr));
}

// Every platform request of a conversion carries the project id it is handed, never a text of
// its own made from the variables: a "#project" the variables hold as a number (decoded as a
// double, whose plain text would be another project) does not count.
TEST_F(VariableTest, PlatformFormsCarryTheJobsProjectId) {
  client_.Reply("core/systemVariable", Value::parse(R"([{"uid": "limit", "value": 80}])"));
  client_.Reply("core/node/_id/a7", Value::parse(R"({"name": "Pump 7"})"));
  for (const char* numeric : {R"({"#project": 1e21, "#$dev": {"_tableName": "node", "id": "a7"}})",
                              R"({"#project": 1234567890123456789, "#$dev": {"_tableName": "node", "id": "a7"}})"}) {
    const Value vars = Vars(numeric);
    // Covers a system variable alone, a record alone and both mixed into one text, since a sole
    // reference and a mixed string give different errors elsewhere and may not be handled alike.
    for (const char* source : {"${#$systemVariable.limit}", "${#$dev.name}", "${#$dev.name}-${#$systemVariable.limit}"}) {
      const size_t before = client_.Requests().size();
      auto got = TemplateVariableFlowBytes(Context::Background(), client_, *engine_, source, vars, "job-project",
                                           util::timex::Clock::Process().Read());
      ASSERT_TRUE(got.has_value()) << source << ": " << got.error().Message();
      const auto requests = client_.Requests();
      // Without a new request the loop below would have nothing to compare and would pass
      // unnoticed.
      ASSERT_GT(requests.size(), before) << source;
      for (size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].project, "job-project") << source;
    }
  }
  // The variables do hold "#project" as "p1" here, yet the empty id that is handed over must fail
  // and not be filled in from them.
  auto none = TemplateVariableFlowBytes(Context::Background(), client_, *engine_, "${#$systemVariable.limit}",
                                        Vars(), "", util::timex::Clock::Process().Read());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "查询数据库数据错误: 项目ID变量为空");
}

// The wanted text is the complete message, prefix included, so a change in the wrapping of an
// error fails the test as well.
struct FailureCase {
  const char* source;
  const char* variables;  // nullptr: the usual ones
  const char* want;
};

TEST_F(VariableTest, FailureMessages) {
  client_.Reply("core/systemVariable", Value::array());
  client_.FailWith("core/node/_id/a8", "read tcp: connection reset");
  client_.FailWith("core/user/u9", "user down");
  client_.FailWith("core/model/m9", "model down");
  client_.FailWith("core/department/d9", "department down");
  // The same fault reads differently by position. ${#$timex} alone carries the prefix "查询数据库数据错误:
  // ", but next to ${count} it does not; ${missing} alone is "变量值不存在", but in a mixed string
  // "配置格式不正确".
  const FailureCase cases[] = {
      {"${missing}", nullptr, "变量值不存在"},
      {"${dev.name}", nullptr, "变量值不存在"},
      {"${#$timex}", nullptr, "查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$timex} ${count}", nullptr, "系统时间变量格式不正确"},
      {"${#$systemVariable}", nullptr, "查询数据库数据错误: 配置格式不正确"},
      {"${a.b.#$dev}", nullptr, "查询数据库数据错误: 配置格式不正确"},
      {"${missing} ${count}", nullptr, "配置格式不正确"},
      {"${#$systemVariable.limit}", R"({"count": 1})", "查询数据库数据错误: 项目ID变量为空"},
      {"${#$systemVariable.limit}", nullptr, "查询数据库数据错误: 项目 [p1] 系统变量 [limit] 未找到"},
      {"${#$noid.name}", nullptr, "查询数据库数据错误: ID变量为空"},
      {"${#$notable.name}", nullptr, "查询数据库数据错误: 表名变量为空"},
      {"${#$pumps.name}", nullptr, "查询数据库数据错误: 变量不存在"},
      {"${cfg.#$dev.name}", nullptr, "查询数据库数据错误: 查询资产错误: read tcp: connection reset"},
      {"${#$u.name}", R"({"#project": "p1", "#$u": {"id": "u9", "_tableName": "user"}})", "查询数据库数据错误: 查询用户错误: user down"},
      {"${#$m.name}", R"({"#project": "p1", "#$m": {"id": "m9", "_tableName": "model"}})", "查询数据库数据错误: 查询模型错误: model down"},
      {"${#$d.name}", R"({"#project": "p1", "#$d": {"id": "d9", "_tableName": "department"}})", "查询数据库数据错误: 查询部门错误: department down"},
      {"${#$dev.missing}", nullptr, "查询数据库数据错误: 变量不存在"},
  };
  for (const auto& c : cases) {
    auto got = Flow(c.source, c.variables == nullptr ? kVariables : std::string_view(c.variables));
    // If a conversion succeeds against expectation, the value it gave is printed, or a question
    // mark when that cannot be written as JSON.
    ASSERT_FALSE(got.has_value()) << c.source << " gave " << json::Marshal(*got).value_or("?");
    EXPECT_EQ(got.error().Message(), c.want) << c.source;
  }

  // Overrides the empty list registered at the top, as failures are looked up first. The message
  // for a system variable that cannot be fetched has the same middle part, "查询资产错误", as the one
  // for a node.
  client_.FailWith("core/systemVariable", "dial tcp: connection refused");
  auto failed = Flow("${#$systemVariable.limit}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "查询数据库数据错误: 查询资产错误: dial tcp: connection refused");
}

TEST_F(VariableTest, RecordReferences) {
  // Nodes are fetched under core/node/_id/ plus the id, while users, models and departments have
  // the id directly after the table name.
  client_.Reply("core/node/_id/a7", Value::parse(R"({"name": "Pump 7", "attr": {"rpm": 1500}})"));
  client_.Reply("core/user/u1", Value::parse(R"({"name": "Li Lei"})"));
  client_.Reply("core/model/m1", Value::parse(R"({"name": "Centrifugal"})"));
  client_.Reply("core/department/d1", Value::parse(R"({"name": "Plant 2"})"));
  const Case cases[] = {
      {"${#$dev.name}", R"("Pump 7")", 0},
      {"${#$dev.attr.rpm} / 100", "15", 0},
      {"${#$dev.attr}", R"({"rpm":1500})", 0},
      {"${#$usr.name}", R"("Li Lei")", 0},
      {"${#$mdl.name}", R"("Centrifugal")", 0},
      {"${#$dep.name}", R"("Plant 2")", 0},
  };
  for (const auto& c : cases) Expect(c);
  std::vector<std::string> paths;
  for (const auto& r : client_.Requests()) {
    paths.push_back(r.path);
    EXPECT_EQ(r.project, "p1");
  }
  // The node appears three times because each of the three #$dev rows fetches it again; the order
  // follows the table.
  EXPECT_EQ(paths, (std::vector<std::string>{"core/node/_id/a7", "core/node/_id/a7", "core/node/_id/a7",
                                             "core/user/u1", "core/model/m1", "core/department/d1"}));

  // Asking for uid is answered from the id inside the reference, "a7", so the number of requests
  // must stay the same.
  const size_t before = client_.Requests().size();
  auto uid = Flow("${#$dev.uid}");
  ASSERT_TRUE(uid.has_value()) << uid.error().Message();
  EXPECT_EQ(*uid, Value("a7"));
  EXPECT_EQ(client_.Requests().size(), before);
}

TEST_F(VariableTest, ConvertsEveryStringInPlace) {
  // Strings change to the type of their result, so "${count}" becomes the number 5 and
  // "${count}*2" becomes 10, while keys, numbers, booleans and nulls stay. An empty string becomes
  // null, and "x" is kept because it fails as a script.
  auto config = Value::parse(R"({"table": "${name}", "query": {"filter": {"n": "${count}", "when": ["1+2", "${obj}"]},
      "limit": 10, "all": true, "none": null}, "empty": "", "list": [{"a": "${count}*2"}, {"b": "x"}]})");
  auto got =
      ConvertVariable(Context::Background(), client_, *engine_, Vars(), "p1", std::move(config),
                      util::timex::Clock::Process().Read());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Value::parse(R"({"table": "pump", "query": {"filter": {"n": 5, "when": [3, {"a": [1, 2]}]},
      "limit": 10, "all": true, "none": null}, "empty": null, "list": [{"a": 10}, {"b": "x"}]})"));

  // One string that cannot be converted fails the whole call, however deep it sits, and no partly
  // converted config is returned.
  auto failed = ConvertVariable(Context::Background(), client_, *engine_, Vars(), "p1",
                                Value::parse(R"({"a": 1, "b": ["${nope}"]})"),
                                util::timex::Clock::Process().Read());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "替换变量数据错误: 变量值不存在");

  auto scalar = ConvertVariable(Context::Background(), client_, *engine_, Vars(), "p1", Value(3.5),
                                util::timex::Clock::Process().Read());
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(*scalar, Value(3.5));
}

// Runaway settings strings end as warnings within the configured bounds and keep their text,
// while other jobs' strings are evaluated meanwhile.
TEST_F(VariableTest, RunawayStringsEndAsWarnings) {
  // Uses an engine of its own with tight bounds, 1000 ms and 32 MB, since the shared one was
  // created with other options. Assigning it to engine_ makes Flow use it too.
  auto engine = js::NewEngine({.Timeout = 1000, .HeapLimit = 32, .ModuleDir = ""});
  ASSERT_TRUE(engine.has_value()) << engine.error().Message();
  engine_ = engine->component;
  // The first script only burns time. The second keeps every array it fills, so its memory grows
  // until a bound stops it.
  const char* runaways[] = {
      "while(true){}",
      "const a = []; for (;;) { const b = new Array(50000); for (let i = 0; i < b.length; i++) b[i] = i; a.push(b) }",
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&] {
      // Each thread has its own client and variables, so the engine is the one thing they share
      // with the runaway strings.
      FakeClient client;
      const Value variables = Vars();
      while (!stop) {
        auto got = TemplateVariableFlowBytes(Context::Background(), client, *engine_, "${count}+1",
                                             variables, "p1", util::timex::Clock::Process().Read());
        (got && *got == Value(6.0) ? done : wrong)++;
      }
    });
  }
  for (const char* source : runaways) {
    auto got = Flow(source);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // A string that was cut off keeps its source text as the value, the same as one that fails for
    // any other reason.
    EXPECT_EQ(*got, Value(source));
  }
  // The threads run until they see the flag, so it has to be set before the join. The join in turn
  // comes before the counters are read and before the cleanup, because until then the threads
  // still call into the engine.
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Guards against an empty success: with no evaluation finished, wrong would be 0 as well.
  EXPECT_GT(done.load(), 0);
  // The memory bomb may meet either bound first on a loaded machine.
  EXPECT_EQ(log_.Count("执行js错误: time limit of 1000 ms exceeded") + log_.Count("执行js错误: heap limit of 32 MB reached"), 2u);
  engine->cleanup();
}

}  // namespace
}  // namespace rowlark::service::flow

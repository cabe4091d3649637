// One project per job, through the worker as the service wires it: the real Redis (tokens and the
// definition cache), the MongoDB-protocol test server (one database per project), a REST double
// that answers as the platform does (the token names the project; records and system variables
// are that project's) and the gateway double. Projects with look-alike ids are seeded beside each
// case, so a job that used another project's token, definition or records shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/app/injector.h"
#include "app/bll/query_ext.h"
#include "gateway_double.h"
#include "service/api/client.h"
#include "service/ops/metrics.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/http/http_double.h"

namespace {

using namespace std::chrono_literals;
namespace json = rowlark::service::json;
namespace metrics = rowlark::service::ops::metrics;
using rowlark::service::Context;
using rowlark::support::http::HttpDouble;
using rowlark::support::http::RecordedRequest;
using rowlark::support::http::Reply;
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;

std::string Text(const json::Value& v) { return *json::Marshal(v); }

// The value of one sample of the process's metrics ("name{label=\"value\"}"), 0 when absent.
double Sample(const std::string& series) {
  std::istringstream lines(metrics::Exposition());
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

// What must not move while a refused job is handled: it reads nothing from any store.
struct Reads {
  double failedAtVariables = Sample(R"(rowlark_jobs_failed_total{cause="variables"})");
  double cacheHits = Sample("rowlark_definition_cache_hits_total");
  double cacheFills = Sample("rowlark_definition_cache_fills_total");
  double mongoErrors = Sample("rowlark_mongodb_errors_total");
  double redisErrors = Sample("rowlark_redis_errors_total");
};

// The settings every case runs: a system variable in the filter, the worksheet "sheet", one record.
const char* kSettings = R"({"table": {"id": "sheet", "name": "sheet"}, "selectOne": true,
  "query": {"filter": {"secret": "${#$systemVariable.secret}"}}})";
// The same without a reference: a job goes straight to the definition and the records.
const char* kPlainSettings = R"({"table": {"id": "sheet", "name": "sheet"}, "selectOne": true})";

class ProjectIds : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = std::to_string(::getpid());
    ASSERT_TRUE(gateway_.Start().has_value());
    rowlark::service::config::Config c;
    c.Mongo.Addr = rowlark::testing::RequiredEnv("ROWLARK_MONGO_URI");
    c.Mongo.HeartbeatInterval = 10;
    c.Redis.Addrs = std::vector<std::string>{rowlark::testing::RequiredEnv("ROWLARK_REDIS_ADDR")};
    c.Zeebe.GatewayAddress = gateway_.Address();
    c.Zeebe.UsePlaintextConnection = true;
    c.MQTT.Host = rowlark::testing::RequiredEnv("ROWLARK_MQTT_HOST");
    c.MQTT.Port = std::stoll(rowlark::testing::RequiredEnv("ROWLARK_MQTT_PORT"));
    c.API.Schema = "http";
    c.API.Host = rest_.Host();
    c.API.Timeout = 10;
    auto injector = rowlark::app::BuildInjector(c);
    ASSERT_TRUE(injector.has_value()) << injector.error().Message();
    injector_ = std::move(*injector);
    const auto& deps = injector_.component.QueryExtBll->deps();
    mongo_ = deps.DB;
    redis_ = deps.RedisDB;

    // As the platform's services answer: the token says whose request it is; a request whose
    // token is not its project's is refused.
    rest_.SetHandler([](const RecordedRequest& r) -> Reply {
      const std::string project = r.Header("X-Request-Project").value_or("");
      const std::string auth = r.Header("Authorization").value_or("");
      const std::string prefix = "Bearer tok-";
      if (auth.compare(0, prefix.size(), prefix) != 0 || auth.substr(prefix.size()) != project) {
        return Reply{401, "the token is not the project's"};
      }
      if (r.path == "/core/systemVariable") {
        return Reply{
            200,
            Text(json::Value::array({{{"uid", "secret"}, {"value", "secret-of-" + project}}}))};
      }
      if (r.path == "/table/data/sheet")
        return Reply{200, Text(json::Value::array({{{"id", "r-" + project}}}))};
      return Reply{404, "no such resource"};
    });
    ASSERT_TRUE(injector_.component.QueryExtBll->JobHandler().has_value());
  }

  void TearDown() override {
    for (const auto& p : seeded_) Forget(p);
    mongo_.reset();
    redis_.reset();
    if (injector_.cleanup) injector_.cleanup();
    gateway_.Stop();
  }

  void Forget(const std::string& project) {
    (void)redis_->Del(Context::Background(), {project + "/table", project + "/table/lock"});
    (void)redis_->HDel(Context::Background(), "authToken", {project});
    if (project.find_first_of("/\\. \"$*<>:|?") == std::string::npos &&
        project.find('\0') == std::string::npos) {
      (void)mongo_->DropDatabase(Context::Background(), project);
    }
  }

  // A project with its own token and, when `definition`, its own worksheet "sheet", whose one
  // column's key names the project ("col-<project>").
  void Seed(const std::string& project, bool definition = true) {
    Forget(project);
    seeded_.push_back(project);
    const std::string token = Text(json::Value{
        {"tokenType", "Bearer"}, {"expiresAt", 4102444800.0}, {"accessToken", "tok-" + project}});
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {{project, token}}).has_value());
    if (!definition) return;
    json::Value sheet = {
        {"_id", "sheet"},
        {"name", "sheet"},
        {"schema", {{"properties", {{"列", {{"type", "string"}, {"key", "col-" + project}}}}}}}};
    auto inserted = mongo_->InsertOne(Context::Background(), project, "table", sheet);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  }

  // Runs one job whose "#project" is written `member` (a JSON text) and returns its answer.
  Answer Run(const std::string& member, const char* settings = kSettings) {
    JobSpec job;
    job.customHeaders = Text(json::Value{{"config", settings}});
    job.variables = R"({"#project":)" + member + "}";
    job.elementId = "searchTask";
    job.retries = 1;
    const size_t before = gateway_.Answers().size();
    gateway_.AddJob(job);
    EXPECT_TRUE(gateway_.WaitForAccepted(before + 1, 30s));
    auto answers = gateway_.Answers();
    return answers.size() > before ? answers.back() : Answer{};
  }

  bool CacheKeyExists(const std::string& project) {
    auto n = redis_->Exists(Context::Background(), {project + "/table"});
    EXPECT_TRUE(n.has_value());
    return n.value_or(0) > 0;
  }

  std::string tag_;
  GatewayDouble gateway_;
  HttpDouble rest_;
  rowlark::service::Component<rowlark::app::Injector> injector_;
  std::shared_ptr<rowlark::service::stores::mongodb::Client> mongo_;
  std::shared_ptr<rowlark::service::stores::redisdb::Client> redis_;
  std::vector<std::string> seeded_;
};

// Each id names one project, in one text, for the token, the system variable, the definition (its
// Redis hash and MongoDB database) and the records; the look-alike seeded beside it is never used.
TEST_F(ProjectIds, EveryReadOfAJobIsForItsOneProject) {
  const std::string ordinary = "p-ord-" + tag_;
  const std::string lower = "p-case-" + tag_;
  const std::string upper = "P-CASE-" + tag_;
  struct Case {
    std::string member;      // "#project" as written in the variables
    std::string id;          // the project every read is for
    std::string lookAlike;   // seeded too, never used ("" for none)
    bool definition = true;  // the project has a database of its own
  } cases[] = {
      {"\"" + ordinary + "\"", ordinary, ""},
      {"42", "42", ""},
      {"1234567890123456789", "1234567890123456789", "1234567890123456800"},
      {"1e21", "1e+21", "1000000000000000000000"},
      {"1e-7", "1e-7", "0.0000001"},
      // Ids differing in case are two projects; a real server does not hold both databases, so
      // the second has a token and no definition of its own, and does not get the first's.
      {"\"" + lower + "\"", lower, ""},
      {"\"" + upper + "\"", upper, lower, /*definition=*/false},
  };
  for (const auto& c : cases) {
    Seed(c.id, c.definition);
    const bool lookAlikeHasDatabase = c.lookAlike.find('.') == std::string::npos;
    if (!c.lookAlike.empty() && c.lookAlike != lower) Seed(c.lookAlike, lookAlikeHasDatabase);
    rest_.Clear();

    const Answer answer = Run(c.member);
    ASSERT_EQ(answer.rpc, "CompleteJob") << c.member << ": " << answer.errorMessage;
    // The records are the project's own (the double hands them out by the token).
    EXPECT_EQ(Text(json::Unmarshal(answer.variables)->at("searchTask")),
              R"({"id":"r-)" + c.id + R"("})")
        << c.member;
    const auto requests = rest_.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.member;
    for (const auto& r : requests) {
      EXPECT_EQ(r.Header("X-Request-Project"), c.id) << c.member << " " << r.path;
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-" + c.id) << c.member << " " << r.path;
    }
    EXPECT_EQ(requests[0].path, "/core/systemVariable");
    EXPECT_EQ(requests[1].path, "/table/data/sheet");
    // The query carries the project's own system variable, and the projection of its own
    // definition (none when it has none), read through its own cache hash.
    std::string query;
    for (size_t i = 6; i < requests[1].query.size(); ++i) {
      const std::string& q = requests[1].query;
      if (q[i] == '%') {
        query += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        query += q[i] == '+' ? ' ' : q[i];
      }
    }
    const std::string projection = c.definition ? R"(,"project":{"col-)" + c.id + R"(":1})" : "";
    EXPECT_EQ(query, R"({"filter":{"secret":"secret-of-)" + c.id + R"("})" + projection + "}")
        << c.member;
    auto cached = redis_->HGet(Context::Background(), c.id + "/table", "sheet");
    ASSERT_TRUE(cached.has_value()) << c.member;
    EXPECT_EQ(cached->find("col-" + c.id) != std::string::npos, c.definition) << *cached;
    if (!c.lookAlike.empty() && c.lookAlike != lower) {
      EXPECT_FALSE(CacheKeyExists(c.lookAlike)) << c.member;
    }
  }
}

// An id that cannot name one project whole fails the job before anything is read: no token, no
// definition (no cache read or fill, no database touched), no request; the project it resembles,
// seeded with a token and a definition, is not touched either.
TEST_F(ProjectIds, AnIdThatCannotNameAProjectWholeReadsNothing) {
  const std::string near = "p-ten2-" + tag_;
  Seed(near);
  struct Case {
    std::string member;
    std::string id;  // the text an unchecked job would have used ("" for none)
    std::string message;
  } cases[] = {
      {"\"" + near + "\\u0000x\"", near + std::string(1, '\0') + "x",
       "项目ID无效: a control character (U+0000) at byte " + std::to_string(near.size())},
      {"\"" + near + "\\u0007\"", near + "\x07",
       "项目ID无效: a control character (U+0007) at byte " + std::to_string(near.size())},
      {"\"\\t" + near + "\"", "\t" + near, "项目ID无效: a control character (U+0009) at byte 0"},
      {"\"baseToken\"", "baseToken",
       R"(项目ID无效: "baseToken" is the field of the platform-wide token)"},
      {"\"" + near + "/\"", near + "/",
       "项目ID无效: \"" + near + "/\" holds \"/\", which a database name cannot hold"},
      {"\" " + near + "\"", " " + near,
       "项目ID无效: \" " + near + "\" holds \" \", which a database name cannot hold"},
      {"\"" + std::string(64, 'p') + "\"", std::string(64, 'p'),
       "项目ID无效: 64 bytes long, more than the 63 a project id may have"},
      {"null", "", "项目ID变量为空"},
  };
  for (const auto& c : cases) {
    // Only what a run of an unchecked worker could have left; the token hash is not touched.
    (void)redis_->Del(Context::Background(), {c.id + "/table", c.id + "/table/lock"});
    for (const char* settings : {kSettings, kPlainSettings}) {
      rest_.Clear();
      const Reads before;
      const Answer answer = Run(c.member, settings);
      ASSERT_EQ(answer.rpc, "FailJob") << c.member;
      EXPECT_EQ(answer.errorMessage, c.message) << c.member;
      // The failure is counted just after the fail request is answered.
      for (auto until = std::chrono::steady_clock::now() + 10s;
           Reads().failedAtVariables == before.failedAtVariables &&
           std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
      }
      const Reads after;
      EXPECT_EQ(after.failedAtVariables, before.failedAtVariables + 1) << c.member;
      EXPECT_EQ(after.cacheHits, before.cacheHits) << c.member;
      EXPECT_EQ(after.cacheFills, before.cacheFills) << c.member;
      EXPECT_EQ(after.mongoErrors, before.mongoErrors) << c.member;
      EXPECT_EQ(after.redisErrors, before.redisErrors) << c.member;
      EXPECT_EQ(rest_.RequestCount(), 0u) << c.member;
      if (!c.id.empty()) {
        EXPECT_FALSE(CacheKeyExists(c.id)) << c.member;
      }
      EXPECT_FALSE(CacheKeyExists(near)) << c.member;
    }
  }
}

}  // namespace

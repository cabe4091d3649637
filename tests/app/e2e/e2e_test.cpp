// One job's whole road: the real Redis, the MongoDB-protocol test server (worksheet definitions),
// the REST double (records, tokens checked) and the gateway double, with the worker, template
// substitution, time-phrase rewriting and the worksheet task wired as the service wires them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app/injector.h"
#include "app/bll/query_ext.h"
#include "app/preview/preview.h"
#include "gateway_double.h"
#include "service/api/client.h"
#include "service/gateway/zeebe.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"
#include "service/util/timex/fixed_clock.h"
#include "support/env/env.h"
#include "support/http/http_double.h"

namespace {

using namespace std::chrono_literals;
namespace json = rowlark::service::json;
namespace mongodb = rowlark::service::stores::mongodb;
namespace redisdb = rowlark::service::stores::redisdb;
namespace zeebe = rowlark::service::gateway;
namespace api = rowlark::service::api;
using rowlark::service::Context;
using rowlark::support::http::HttpDouble;
using rowlark::support::http::RecordedRequest;
using rowlark::support::http::Reply;
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;

// The Redis, MongoDB and MQTT servers are located through the environment, while the REST and
// gateway doubles run inside the test.
std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

// Text that is not JSON fails the test and gives a default value, so later lookups report
// mismatches and do not dereference an error.
json::Value Parse(const std::string& text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Serves for exact comparisons and for nesting: a job's "config" header is itself JSON text held
// in a JSON string, so settings pass through here twice.
std::string Text(const json::Value& v) { return *json::Marshal(v); }

// A worksheet "orders" with a date column, a node relation, a related-worksheet column and a
// plain number column.
json::Value OrdersDefinition(const std::string& id) {
  // The Chinese names are the headings, and "key" is the name a record uses, so 下单时间 appears in
  // queries and projections as orderTime. The two relations differ on purpose in the checks: a
  // Node shows its name, a related worksheet the field listed under "fields".
  return Parse(R"({"_id": ")" + id + R"(", "name": "orders", "schema": {"properties": {
    "下单时间": {"type": "string", "key": "orderTime", "format": "date"},
    "设备": {"type": "object", "key": "device", "relateTo": "Node"},
    "客户": {"type": "object", "key": "customer", "relate": {"id": "customers", "fields": [{"key": "code"}]}},
    "数量": {"type": "number", "key": "amount", "dbType": "Double"}
  }}})");
}

// Brings up a complete service for each test and takes it down again. Each test works in a project
// of its own, which names its MongoDB database, its token in Redis and its cache keys, so tests
// can share the servers without seeing each other's data.
class EndToEnd : public ::testing::Test {
 protected:
  static inline std::atomic<int> counter{0};

  // The service's configuration for this test; a fixture may change it before start-up.
  virtual void Configure(rowlark::service::config::Config& c) {}

  void SetUp() override {
    // The process id separates test runs that use the servers at the same time, and the counter
    // separates the tests within one run.
    project_ = "e2e" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Must come first, because the gateway's address goes into the configuration below.
    ASSERT_TRUE(gateway_.Start().has_value());

    rowlark::service::config::Config c;
    c.Mongo.Addr = Env("ROWLARK_MONGO_URI");
    c.Mongo.HeartbeatInterval = 10;
    c.Redis.Addrs = std::vector<std::string>{Env("ROWLARK_REDIS_ADDR")};
    c.Zeebe.GatewayAddress = gateway_.Address();
    c.Zeebe.UsePlaintextConnection = true;
    c.MQTT.Host = Env("ROWLARK_MQTT_HOST");
    c.MQTT.Port = std::stoll(Env("ROWLARK_MQTT_PORT"));
    c.API.Schema = "http";
    c.API.Host = rest_.Host();
    c.API.Timeout = 10;
    // Called after the defaults are set and before anything is built, so a derived fixture can
    // replace any of them and the components see the change.
    Configure(c);
    // Started as the service starts: the composition root builds every component.
    auto injector = rowlark::app::BuildInjector(c);
    // A failure here ends SetUp and skips the test body, but TearDown still runs, so it has to
    // cope with clients that were never set.
    ASSERT_TRUE(injector.has_value()) << injector.error().Message();
    injector_ = std::move(*injector);
    // The test borrows the clients and the script engine the service itself uses, to seed data and
    // to give the preview the same sources as the worker.
    const auto& deps = injector_.component.QueryExtBll->deps();
    mongo_ = deps.DB;
    redis_ = deps.RedisDB;
    api_ = deps.APIClient;
    engine_ = deps.Engine;

    // Stored in the shared hash "authToken" under the project's name. The project is part of the
    // token, so a request carrying another project's token would show in the Authorization check.
    auto token = R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok-)" + project_ + R"("})";
    ASSERT_TRUE(redis_->HSet(Context::Background(), "authToken", {{project_, token}}).has_value());
    Insert("table", OrdersDefinition("orders"));
    // A worksheet that exists but has no columns; it is the target of the orders relation and
    // serves the tests about missing projections.
    Insert("table", Parse(R"({"_id": "customers", "name": "customers", "schema": {"properties": {}}})"));

    // Comes last, so the token and the worksheets are in place before the worker can take a job.
    ASSERT_TRUE(injector_.component.QueryExtBll->JobHandler().has_value());
  }

  void TearDown() override {
    // Redis is shared between runs, so the project's cached worksheets, their lock and its token
    // are removed by hand; the other fields of "authToken" stay.
    if (redis_) {
      (void)redis_->Del(Context::Background(), {project_ + "/table", project_ + "/table/lock"});
      (void)redis_->HDel(Context::Background(), "authToken", {project_});
    }
    if (mongo_) (void)mongo_->DropDatabase(Context::Background(), project_);
    // The fixture gives up its own shares of the clients before the injector's cleanup runs, and
    // the gateway stops last because the service was built against its address.
    mongo_.reset();
    redis_.reset();
    api_.reset();
    engine_.reset();
    if (injector_.cleanup) injector_.cleanup();
    gateway_.Stop();
  }

  void Insert(const std::string& collection, const json::Value& doc) {
    // The project name is the database name. A failed assertion leaves this helper but not the
    // calling SetUp, which goes on to its own checks.
    auto r = mongo_->InsertOne(Context::Background(), project_, collection, doc);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // Runs one job with these settings and answers the records request with `records`.
  Answer RunJob(const json::Value& settings, const std::string& records, json::Value variables = json::Value::object()) {
    // Set before the job is offered, since the worker may ask for the records as soon as it has
    // the job.
    rest_.SetReply(Reply{200, records});
    // A project given by the caller is kept; otherwise the job belongs to this test's project,
    // whose token was stored in SetUp.
    if (!variables.contains("#project")) variables["#project"] = project_;
    JobSpec job;
    job.customHeaders = Text(json::Value{{"config", Text(settings)}});
    job.variables = Text(variables);
    // The worker stores its result in a variable of this name, which is why the tests read
    // vars["searchTask"].
    job.elementId = "searchTask";
    gateway_.AddJob(job);
    size_t before = gateway_.Answers().size();
    EXPECT_TRUE(gateway_.WaitForAccepted(before + 1, 30s));
    auto answers = gateway_.Answers();
    // With no answer at all the caller gets an empty one, and its check of the rpc name fails
    // instead of this line reading from an empty list.
    return answers.empty() ? Answer{} : answers.back();
  }

  // The "query" parameter of the last records request.
  json::Value SentQuery() {
    // Goes through the requests from the start and keeps the last one for records, passing over
    // other traffic. The match stays in last_records_request_, so a test must call this before it
    // looks at the method, path or headers.
    for (const auto& req : rest_.Requests()) {
      if (req.path.rfind("/table/data/", 0) != 0) continue;
      last_records_request_ = req;
    }
    std::string q = last_records_request_.query;
    // The text from here to the end is taken as the value, so the records request may carry no
    // other parameter after "query".
    EXPECT_EQ(q.rfind("query=", 0), 0u) << q;
    std::string decoded;
    // Starts behind the six characters of "query=". A plus sign becomes a space and %7B becomes
    // the byte 123, an opening brace. Chinese text arrives as several escaped bytes, which are
    // appended one by one and form UTF-8 again. A percent sign without two characters after it is
    // kept as it is.
    for (size_t i = 6; i < q.size(); ++i) {
      if (q[i] == '+') decoded += ' ';
      else if (q[i] == '%' && i + 2 < q.size()) {
        decoded += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else decoded += q[i];
    }
    return Parse(decoded);
  }

  std::string project_;
  GatewayDouble gateway_;
  HttpDouble rest_;
  rowlark::service::Component<rowlark::app::Injector> injector_;
  std::shared_ptr<mongodb::Client> mongo_;
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<rowlark::service::flow::js::Engine> engine_;
  // Filled by SentQuery and by nothing else; before the first call it is empty.
  RecordedRequest last_records_request_;
};

// Covers the forms a relation can take: r1 has a named device and a customer whose code is null,
// r2 has a device without a name and an object under a key that is no column, and r3 has no
// relations at all.
const char* kThreeRecords = R"([
  {"id": "r1", "amount": 1, "device": {"id": "n1", "name": "pump 1"}, "customer": {"id": "c1", "code": null}},
  {"id": "r2", "amount": 2, "device": {"id": "n2"}, "customer": {"id": "c2", "code": "C-2"}, "other": {"name": "x"}},
  {"id": "r3", "amount": 3}
])";

// Follows the plain case from the job to the finished answer: the job's own variables come back
// beside the result, and the records appear under "data" in the variable named after the element.
TEST_F(EndToEnd, RecordsCompleteTheJobUnderTheElementId) {
  auto answer = RunJob(Parse(R"({"table": {"id": "orders", "name": "orders"}, "query": {"filter": {}}})"), kThreeRecords,
                       json::Value{{"count", 5}});
  ASSERT_EQ(answer.rpc, "CompleteJob") << answer.errorMessage;
  auto vars = Parse(answer.variables);
  EXPECT_EQ(vars["count"], 5.0);
  EXPECT_EQ(vars["#project"], project_);
  ASSERT_EQ(vars["searchTask"]["data"].size(), 3u);
  // Relation values: a node relation shows its name, a related worksheet the chosen field
  // (null included); objects without the member, and non-columns, stay objects.
  EXPECT_EQ(Text(vars["searchTask"]["data"]),
            R"([{"amount":1,"customer":null,"device":"pump 1","id":"r1"},)"
            R"({"amount":2,"customer":"C-2","device":{"id":"n2"},"id":"r2","other":{"name":"x"}},)"
            R"({"amount":3,"id":"r3"}])");

  const auto& req = last_records_request_;
  (void)SentQuery();
  // These fields are valid because SentQuery has just stored the request. The path ends in the
  // worksheet's id, and the token is the one SetUp put into Redis for this project.
  EXPECT_EQ(last_records_request_.method, "GET");
  EXPECT_EQ(last_records_request_.path, "/table/data/orders");
  EXPECT_EQ(last_records_request_.Header("X-Request-Project"), project_);
  EXPECT_EQ(last_records_request_.Header("Authorization"), "Bearer tok-" + project_);
  (void)req;
}

// "selectOne": true or the type "newest" gives the first record by itself, and "selectOne"
// prevails over "custom". The other types give an object with the list under "data". An empty list
// shows the difference: the list form still sets {"data":[]}, while the single form sets no
// variable.
TEST_F(EndToEnd, ResultShapes) {
  struct Case {
    // A fragment of JSON that is pasted into the settings behind the table, so it must consist of
    // complete members without a comma at either end.
    const char* select;
    const char* records;
    const char* want;  // the result variable, or "" for none
  } cases[] = {
      {R"("selectOne": true)", kThreeRecords, R"({"amount":1,"customer":null,"device":"pump 1","id":"r1"})"},
      {R"("selectType": "newest")", R"([{"id":"a"},{"id":"b"}])", R"({"id":"a"})"},
      {R"("selectType": "custom")", R"([{"id":"a"},{"id":"b"}])", R"({"data":[{"id":"a"},{"id":"b"}]})"},
      {R"("selectType": "custom", "selectOne": true)", R"([{"id":"a"},{"id":"b"}])", R"({"id":"a"})"},
      {R"("selectType": "")", "[]", R"({"data":[]})"},
      {R"("selectType": "custom")", "[]", R"({"data":[]})"},
      {R"("selectOne": true)", "[]", ""},
      {R"("selectType": "newest")", "[]", ""},
  };
  for (const auto& c : cases) {
    auto settings = Parse(std::string(R"({"table": {"id": "orders", "name": "orders"}, )") + c.select + "}");
    auto answer = RunJob(settings, c.records);
    ASSERT_EQ(answer.rpc, "CompleteJob") << c.select << " " << answer.errorMessage;
    auto vars = Parse(answer.variables);
    // An empty expectation means the variable must be absent, which is not the same as being null.
    if (*c.want == '\0') {
      EXPECT_FALSE(vars.contains("searchTask")) << c.select;
    } else {
      EXPECT_EQ(Text(vars["searchTask"]), c.want) << c.select << " " << c.records;
    }
  }
}

// The projection is built from the keys of the worksheet's columns and replaces the one in the
// settings, so "secret" does not reach the request.
TEST_F(EndToEnd, ProjectionIsTheWorksheetsColumns) {
  (void)RunJob(Parse(R"({"table": {"id": "orders", "name": "orders"}, "query": {"project": {"secret": 1}}})"), "[]");
  EXPECT_EQ(Text(SentQuery()), R"({"project":{"amount":1,"customer":1,"device":1,"orderTime":1}})");
  // No query at all still carries the projection.
  (void)RunJob(Parse(R"({"table": {"id": "orders", "name": "orders"}})"), "[]");
  EXPECT_EQ(Text(SentQuery()), R"({"project":{"amount":1,"customer":1,"device":1,"orderTime":1}})");
}

// Without columns there is nothing to build a projection from. This holds for a worksheet that is
// not in the database and for one with empty properties: the settings' own projection is sent, and
// none is added when they have none.
TEST_F(EndToEnd, WorksheetWithoutColumnsKeepsTheSettingsProjection) {
  (void)RunJob(Parse(R"({"table": {"id": "no-such-sheet", "name": "x"}, "query": {"project": {"own": 1}}})"), "[]");
  EXPECT_EQ(Text(SentQuery()), R"({"project":{"own":1}})");
  (void)RunJob(Parse(R"({"table": {"id": "customers", "name": "customers"}, "query": {"limit": 5}})"), "[]");
  EXPECT_EQ(Text(SentQuery()), R"({"limit":5})");
}

TEST_F(EndToEnd, EscapesTemplatesAndTimePhrasesAreRewritten) {
  // Pins the day that 今天 resolves to; the worker runs in this process and reads the same clock.
  rowlark::testing::FixedClock clock(2024, 3, 13, 14, 25, 36);
  // A settings string is evaluated as a program first: a bare date text becomes arithmetic
  // ("2024-03-13" is 2008), so filters name dates with phrases or full date-time texts.
  auto settings = Parse(R"({"table": {"id": "orders", "name": "orders"}, "query": {
    "filter": {"@#$or": [{"amount": {"@#$gte": "${min}"}}, {"note": "a@#$b"}],
               "orderTime": "今天", "createTime": {"@#$gte": "2024-03-01 00:00:00"}},
    "limit": "${count}+1"}})");
  // The substitution gives numbers and not digits in a string: "${min}" becomes 3, and
  // "${count}+1" is evaluated to 6.
  auto answer = RunJob(settings, "[]", json::Value{{"min", 3}, {"count", 5}});
  ASSERT_EQ(answer.rpc, "CompleteJob") << answer.errorMessage;
  auto q = SentQuery();
  // The "@#" in front of a dollar sign is removed in keys and inside values alike, so "a@#$b"
  // arrives as "a$b".
  EXPECT_EQ(Text(q["filter"]["$or"]), R"([{"amount":{"$gte":3}},{"note":"a$b"}])");
  EXPECT_EQ(q["limit"], 6.0);
  // The phrase became a range because orderTime is a date column in the worksheet definition. The
  // full date-time under createTime below already has the right layout and comes through as
  // written.
  EXPECT_EQ(Text(q["filter"]["orderTime"]), R"({"$gte":"2024-03-13 00:00:00","$lt":"2024-03-14 00:00:00"})");
  EXPECT_EQ(Text(q["filter"]["createTime"]), R"({"$gte":"2024-03-01 00:00:00"})");
}

TEST_F(EndToEnd, RestFailureFailsTheJobWithOneRetryLess) {
  // The body has spaces and a line break around it; the expected message below shows them trimmed.
  // RunJob is not used here because it would set a successful reply.
  rest_.SetReply(Reply{500, "  table service down \n", "text/plain"});
  JobSpec job;
  job.customHeaders = Text(json::Value{{"config", R"({"table": {"id": "orders", "name": "orders"}})"}});
  job.variables = Text(json::Value{{"#project", project_}});
  job.retries = 3;
  gateway_.AddJob(job);
  // The gateway is new for each test, so the first accepted answer is this job's.
  ASSERT_TRUE(gateway_.WaitForAccepted(1, 30s));
  auto answer = gateway_.Answers().back();
  EXPECT_EQ(answer.rpc, "FailJob");
  // The worker reports the retries that remain, one less than the three the job was offered with.
  EXPECT_EQ(answer.retries, 2);
  EXPECT_EQ(answer.errorMessage, "处理结果错误: table service down");
}

TEST_F(EndToEnd, SettingsOfTheWrongShapeFailTheJob) {
  // "selectOne" has to be a boolean, and a string is not converted. The job fails, and the message
  // must name the setting so that its author can find it.
  auto answer = RunJob(Parse(R"({"table": {"id": "orders", "name": "orders"}, "selectOne": "yes"})"), "[]");
  EXPECT_EQ(answer.rpc, "FailJob");
  EXPECT_NE(answer.errorMessage.find("selectOne"), std::string::npos) << answer.errorMessage;
}

// The preview runs the same steps as the worker: for the same job it shows the request the worker
// sends, the result it completes with, or the message it fails with.
TEST_F(EndToEnd, PreviewShowsWhatTheWorkerDoes) {
  // The worker and the preview run one after the other; with a pinned clock both turn the phrases
  // and the time reference into the same text, so their requests can be compared literally.
  rowlark::testing::FixedClock clock(2024, 3, 13, 14, 25, 36);
  struct Case {
    const char* what;
    const char* settings;
    // A null "#project" is a mark for the loop below to leave the variable out; the other cases
    // get the test's project.
    json::Value variables;
  } cases[] = {
      {"phrases, escapes, references, an expression, a failing evaluation",
       R"({"table": {"id": "orders", "name": "orders"}, "selectType": "custom", "query": {
         "filter": {"@#$or": [{"amount": {"@#$gte": "${min}"}}, {"note": "Unit ${name}"}],
                    "orderTime": "本周", "createTime": {"@#$gte": "前3天"}, "day": "${#$time,date}"},
         "limit": "${count}+1"}})",
       json::Value{{"min", 3}, {"count", 5}, {"name", "pump"}}},
      {"no worksheet columns", R"({"table": {"id": "customers", "name": "customers"}, "selectOne": true})",
       json::Value::object()},
      {"missing #project", R"({"table": {"id": "orders", "name": "orders"}})", json::Value{{"#project", nullptr}}},
      {"missing variable", R"({"table": {"id": "orders", "name": "orders"}, "query": {"limit": "${nope}"}})",
       json::Value::object()},
  };
  for (auto& c : cases) {
    json::Value variables = c.variables;
    if (variables.contains("#project") && variables["#project"].is_null()) variables.erase("#project");
    else variables["#project"] = project_;
    // Remembers how many requests earlier cases made, so that the comparison further down looks at
    // this case's requests alone.
    const size_t before = rest_.Requests().size();
    // One retry: a failed job is not handed out again while the next case runs.
    rest_.SetReply(Reply{200, kThreeRecords});
    JobSpec offered;
    offered.customHeaders = Text(json::Value{{"config", c.settings}});
    offered.variables = Text(variables);
    offered.elementId = "searchTask";
    offered.retries = 1;
    // Counted before the job is offered, because the worker may answer before the next line runs.
    const size_t answered = gateway_.Answers().size();
    gateway_.AddJob(offered);
    ASSERT_TRUE(gateway_.WaitForAccepted(answered + 1, 30s));
    const Answer answer = gateway_.Answers().back();

    // Built from the same settings, variables and element id as the offered job, but handed
    // straight to the preview without passing through the gateway.
    zeebe::Job job;
    job.customHeaders = Text(json::Value{{"config", c.settings}});
    job.variables = Text(variables);
    job.elementId = "searchTask";
    // Holds plain pointers into clients the fixture owns, so they must stay alive until Run
    // returns.
    rowlark::app::preview::Sources sources;
    sources.redis = redis_.get();
    sources.mongo = mongo_.get();
    sources.api = api_.get();
    sources.engine = engine_.get();
    // Makes the preview send the records request itself, which gives it a result to show and
    // accounts for the second request counted below.
    sources.fetch = true;
    auto report = rowlark::app::preview::Run(Context::Background(), job, sources);

    // When the worker fails the job, the preview must fail with the same message. There is nothing
    // further to compare, as the case may have ended before any records request.
    if (answer.rpc == "FailJob") {
      EXPECT_FALSE(report.completes) << c.what;
      EXPECT_EQ(report.message, answer.errorMessage) << c.what;
      continue;
    }
    ASSERT_EQ(answer.rpc, "CompleteJob") << c.what << " " << answer.errorMessage;
    ASSERT_TRUE(report.completes) << c.what << " " << report.message;
    // Two records requests: the worker's, then the preview's; both the same.
    auto requests = rest_.Requests();
    std::vector<RecordedRequest> sent;
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path.rfind("/table/data/", 0) == 0) sent.push_back(requests[i]);
    }
    // The worker answered before the preview began, so the first entry is the worker's request and
    // the second the preview's.
    ASSERT_EQ(sent.size(), 2u) << c.what;
    EXPECT_EQ(sent[1].path, sent[0].path);
    EXPECT_EQ(sent[1].query, sent[0].query);
    EXPECT_EQ(sent[1].Header("Authorization"), sent[0].Header("Authorization"));
    EXPECT_EQ(sent[1].Header("X-Request-Project"), sent[0].Header("X-Request-Project"));

    json::Ordered shown_request, shown_result;
    // Picks the "request" step out of the report. If there is none, both values stay empty and the
    // comparisons below fail.
    for (const auto& step : report.steps) {
      if (step.name == "request") {
        shown_request = step.facts;
        shown_result = step.facts["result"];
      }
    }
    EXPECT_EQ(shown_request["method"], sent[0].method);
    // The shown address is complete and still carries the query in its escaped form, so it can be
    // compared with the recorded path and query directly.
    EXPECT_EQ(shown_request["url"], "http://" + rest_.Host() + sent[0].path + "?" + sent[0].query) << c.what;
    EXPECT_EQ(shown_request["headers"]["X-Request-Project"], project_);
    // The report masks the token, although the header really sent carries it, as the comparison of
    // the two requests has shown.
    EXPECT_EQ(shown_request["headers"]["Authorization"], "Bearer ******");
    // Both sides are written out as text, so the preview's result must match the variable the
    // worker set in content and in key order.
    EXPECT_EQ(*json::Marshal(shown_result), Text(Parse(answer.variables)["searchTask"])) << c.what;
  }
}

// The Script settings reach the engine the worker evaluates with: a string that runs longer than
// the time limit stays as text, a shorter one gives its value, and `require` loads from ModuleDir.
class EndToEndScriptSettings : public EndToEnd {
 protected:
  // SetUp calls this before the service is built, so the directory and the module already exist
  // when the engine receives its settings.
  void Configure(rowlark::service::config::Config& c) override {
    modules_ = std::filesystem::temp_directory_path() /
               ("rowlark-e2e-modules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(modules_);
    // The stream is a temporary and closes at the end of this statement, so the module is
    // completely written before a script can load it.
    std::ofstream(modules_ / "limit.js") << "module.exports = {value: 42};\n";
    // Lies between the two loops of the test, which run for 5 and 600 milliseconds, with room on
    // both sides for a slow machine.
    c.Script.Timeout = 100;
    c.Script.ModuleDir = modules_.string();
  }
  void TearDown() override {
    // The service is taken down first, so the module directory is not removed while the engine may
    // still load from it.
    EndToEnd::TearDown();
    std::filesystem::remove_all(modules_);
  }
  std::filesystem::path modules_;
};

TEST_F(EndToEndScriptSettings, TimeLimitAndModuleDirComeFromTheSettings) {
  // Each script is a busy loop that returns a number when it ends, so a result of 7 would prove
  // that the limit did not stop it.
  const std::string slow =
      "(() => { const t = Date.now(); while (Date.now() - t < 600) {} return 7 })()";
  const std::string quick =
      "(() => { const t = Date.now(); while (Date.now() - t < 5) {} return 8 })()";
  json::Value settings =
      Parse(R"({"table": {"id": "orders", "name": "orders"}, "query": {"filter": {}}})");
  settings["query"]["filter"]["slow"] = slow;
  settings["query"]["filter"]["quick"] = quick;
  settings["query"]["filter"]["module"] = "require('limit').value";
  // The three strings travel in one filter, so this also shows that stopping one script does not
  // keep the others from being evaluated.
  auto answer = RunJob(settings, "[]");
  ASSERT_EQ(answer.rpc, "CompleteJob") << answer.errorMessage;
  auto q = SentQuery();
  // The stopped script is no error for the job: its source text stays as the value and the job
  // completes.
  EXPECT_EQ(q["filter"]["slow"], slow);
  EXPECT_EQ(q["filter"]["quick"], 8.0);
  // The name 'limit' has no path, so the value 42 can come from limit.js in ModuleDir and shows
  // that the setting reached the engine.
  EXPECT_EQ(q["filter"]["module"], 42.0);
}

}  // namespace

// Peer faults while the built binary serves jobs. Each scenario runs the service against private
// MongoDB and Redis servers and the gateway and REST stand-ins, disturbs one peer, and checks that
// every job gets exactly one accepted answer (completed, or failed with a message) within its
// deadline, and no answer the gateway refuses as a second one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "gateway_double.h"
#include "private_servers.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
#include "support/env/time_scale.h"
#include "support/env/token.h"
#include "support/http/http_double.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rowlark::testing::FreePort;
using rowlark::testing::Process;
using rowlark::testing::fault::MongoServer;
using rowlark::testing::fault::RedisServer;
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;
namespace http = rowlark::support::http;

// The jobs' deadline. It stretches with the waits: under a sanitizer, on a loaded machine, reading
// the 24 MB reply alone can take longer than 3 s, and the case would test the deadline instead.
const auto kJobTimeout = rowlark::testing::Scaled(3000ms);
constexpr auto kRetryBackOff = 500ms;
// Polling, the answer's round trip and a loaded machine (or a sanitizer build), beyond the job's
// own deadline.
const auto kSlack = rowlark::testing::Scaled(2500ms);
constexpr int64_t kMaxReplyBytes = 24 << 20;  // above the 20 MB error text
// A server that stops answering is given up within the job's short deadline. The driver's own
// server selection inside an operation (when the server drops out of the topology between the
// service's check and the operation) waits up to serverSelectionTimeoutMS: bound it too.
constexpr const char* kMongoOptions = "socketTimeoutMS=1000&connectTimeoutMS=1000&serverSelectionTimeoutMS=1500";

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

// The REST stand-in: the worksheet's name in the records path chooses the reply.
http::Reply TableReply(const http::RecordedRequest& req) {
  const std::string prefix = "/table/data/";
  std::string name = req.path.starts_with(prefix) ? req.path.substr(prefix.size()) : "";
  if (name == "s500") return {500, "boom"};
  if (name == "garbage") return {200, "{not json"};
  if (name == "nil") return {200, "null"};
  if (name == "huge") return {200, "[" + std::string(kMaxReplyBytes, ' ') + "]"};
  if (name == "big500") return {500, "settings: " + std::string(20 << 20, 'v')};
  if (name == "never") std::this_thread::sleep_for(kJobTimeout + 2s);
  if (name == "slow") std::this_thread::sleep_for(1s);
  return {200, R"([{"id":"r1"}])"};
}

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mongo_ = new MongoServer();
    redis_ = new RedisServer();
  }
  static void TearDownTestSuite() {
    delete mongo_;
    delete redis_;
  }

  void SetUp() override {
    rest_.SetHandler(TableReply);
    gateway_.OnAnswer([this](const Answer& a) {
      std::lock_guard lock(mu_);
      answeredAt_[a.jobKey].push_back({Clock::now(), a.status});
    });
    ASSERT_TRUE(gateway_.Start().has_value());
  }

  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(30s), 0);
      if (HasFailure()) {
        const std::string err = service_->Stderr();
        std::cerr << "rowlark's standard error (end):\n"
                  << err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
      }
    }
    gateway_.Stop();
  }

  void StartService() {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 3, Output: stderr}\n"
      << "Mongo: {Addr: '" << mongo_->Uri(kMongoOptions) << "', HeartbeatInterval: 1}\n"
      << "Redis: {Addrs: '" << redis_->Addr() << "'}\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << Env("ROWLARK_MQTT_PORT")
      << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 30, MaxReplyBytes: " << kMaxReplyBytes
      << "}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address()
      << "', UsePlaintextConnection: true, JobDeadline: " << kJobTimeout.count()
      << ", RetryBackOff: " << kRetryBackOff.count() << "}\n";
    service_ = std::make_unique<Process>(Process::BinaryPath("rowlark"),
                                         std::vector<std::string>{"-c", dir_.Write("config.yaml", c.str())});
  }

  // A job on worksheet `name` (also its id unless given), with one retry: a failure is final, so
  // every job is handed out once.
  int64_t AddJob(const std::string& name, std::string id = "",
                 std::string variables = R"({"#project":"p1"})") {
    JobSpec job;
    const std::string settings =
        *json::Marshal(json::Value{{"table", {{"id", id.empty() ? name : id}, {"name", name}}}});
    job.customHeaders = *json::Marshal(json::Value{{"config", settings}});
    job.variables = std::move(variables);
    job.retries = 1;
    job.elementId = "find";
    job.bpmnProcessId = "fault-" + name;
    int64_t key = gateway_.AddJob(job);
    std::lock_guard lock(mu_);
    addedAt_[key] = Clock::now();
    return key;
  }

  // Waits for one accepted answer of each job; checks it came within the deadline and alone.
  std::map<int64_t, Answer> ExpectAnsweredOnceInTime(const std::vector<int64_t>& keys) {
    const auto until = Clock::now() + kJobTimeout + kSlack + 5s;
    auto acceptedCount = [&](int64_t key) {
      std::lock_guard lock(mu_);
      int n = 0;
      for (const auto& [at, status] : answeredAt_[key]) n += status == grpc::StatusCode::OK;
      return n;
    };
    for (int64_t key : keys) {
      while (acceptedCount(key) == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // room for a second answer, if one were coming
    auto firstActivation =
        gateway_.Activations().empty() ? Clock::now() : gateway_.Activations().front().at;
    std::map<int64_t, Answer> out;
    for (const auto& a : gateway_.Answers()) {
      if (a.status == grpc::StatusCode::OK &&
          std::find(keys.begin(), keys.end(), a.jobKey) != keys.end()) {
        out[a.jobKey] = a;
      }
    }
    std::lock_guard lock(mu_);
    for (int64_t key : keys) {
      const auto& answers = answeredAt_[key];
      int accepted = 0;
      Clock::time_point at{};
      for (const auto& [when, status] : answers) {
        EXPECT_NE(status, grpc::StatusCode::NOT_FOUND)
            << "job " << key << " answered after it was completed";
        EXPECT_NE(status, grpc::StatusCode::FAILED_PRECONDITION)
            << "job " << key << " answered twice";
        if (status == grpc::StatusCode::OK && accepted++ == 0) at = when;
      }
      EXPECT_EQ(accepted, 1) << "job " << key;
      if (accepted == 0) continue;
      const auto started = std::max(addedAt_[key], firstActivation);
      EXPECT_LE(at - started, kJobTimeout + kSlack)
          << "job " << key << " answered after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count() << " ms";
      EXPECT_TRUE(out[key].rpc == "CompleteJob" || !out[key].errorMessage.empty()) << "job " << key;
    }
    return out;
  }

  static MongoServer* mongo_;
  static RedisServer* redis_;
  rowlark::testing::TempDir dir_{"rowlark-fault-"};
  GatewayDouble gateway_;
  http::HttpDouble rest_;
  std::unique_ptr<Process> service_;

  std::mutex mu_;
  std::map<int64_t, Clock::time_point> addedAt_;
  std::map<int64_t, std::vector<std::pair<Clock::time_point, grpc::StatusCode>>> answeredAt_;
};

MongoServer* FaultTest::mongo_ = nullptr;
RedisServer* FaultTest::redis_ = nullptr;

// Worksheet definitions are read from MongoDB on a cache miss; each job names a worksheet not read
// before, so each reads MongoDB.
TEST_F(FaultTest, MongoStoppedLongerThanTheJobDeadline) {
  StartService();
  auto warm = ExpectAnsweredOnceInTime({AddJob("ok", "m-warm")});
  EXPECT_EQ(warm.begin()->second.rpc, "CompleteJob") << warm.begin()->second.errorMessage;

  mongo_->Hang();
  const auto stopped = Clock::now();
  std::vector<int64_t> during{AddJob("ok", "m1"), AddJob("ok", "m2"), AddJob("ok", "m3")};
  auto answers = ExpectAnsweredOnceInTime(during);
  for (int64_t key : during) {
    EXPECT_EQ(answers[key].rpc, "FailJob");
    EXPECT_EQ(answers[key].retryBackOff, kRetryBackOff.count()) << answers[key].errorMessage;
  }
  std::this_thread::sleep_until(stopped + kJobTimeout + 1s);
  mongo_->Resume();

  std::vector<int64_t> after{AddJob("ok", "m4"), AddJob("ok", "m5")};
  for (const auto& [key, a] : ExpectAnsweredOnceInTime(after))
    EXPECT_EQ(a.rpc, "CompleteJob") << a.errorMessage;
}

TEST_F(FaultTest, RedisRestarted) {
  StartService();
  ExpectAnsweredOnceInTime({AddJob("ok", "r-warm")});
  redis_->Kill();
  std::vector<int64_t> during{AddJob("ok", "r1"), AddJob("ok", "r2")};
  auto answers = ExpectAnsweredOnceInTime(during);
  for (int64_t key : during) {
    EXPECT_EQ(answers[key].rpc, "FailJob");
    EXPECT_EQ(answers[key].retryBackOff, kRetryBackOff.count()) << answers[key].errorMessage;
  }
  redis_->Start();
  std::vector<int64_t> after{AddJob("ok", "r3"), AddJob("ok", "r4")};
  for (const auto& [key, a] : ExpectAnsweredOnceInTime(after))
    EXPECT_EQ(a.rpc, "CompleteJob") << a.errorMessage;
}

// The jobs' answers fall into the gateway's absence and are sent again once it is back.
TEST_F(FaultTest, GatewayRestartedWhileJobsRun) {
  StartService();
  std::vector<int64_t> keys{AddJob("slow", "g1"), AddJob("slow", "g2"), AddJob("slow", "g3")};
  while (rest_.RequestCount() < keys.size()) std::this_thread::sleep_for(10ms);
  gateway_.Stop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(gateway_.Start().has_value());
  for (const auto& [key, a] : ExpectAnsweredOnceInTime(keys))
    EXPECT_EQ(a.rpc, "CompleteJob") << a.errorMessage;
}

TEST_F(FaultTest, RestAnswersBadly) {
  StartService();
  std::map<std::string, int64_t> jobs;
  for (const char* name : {"never", "s500", "garbage", "nil"})
    jobs[name] = AddJob(name, std::string("x-") + name);
  auto answers =
      ExpectAnsweredOnceInTime({jobs["never"], jobs["s500"], jobs["garbage"], jobs["nil"]});
  for (const char* name : {"huge", "big500"}) jobs[name] = AddJob(name, std::string("x-") + name);
  auto more = ExpectAnsweredOnceInTime({jobs["huge"], jobs["big500"]});
  answers.insert(more.begin(), more.end());

  const Answer& never = answers[jobs["never"]];
  EXPECT_EQ(never.rpc, "FailJob");
  EXPECT_EQ(never.retryBackOff, kRetryBackOff.count()) << never.errorMessage;

  const Answer& s500 = answers[jobs["s500"]];
  EXPECT_EQ(s500.errorMessage, "处理结果错误: boom");
  EXPECT_EQ(s500.retryBackOff, kRetryBackOff.count());

  const Answer& garbage = answers[jobs["garbage"]];
  EXPECT_EQ(garbage.rpc, "FailJob");
  EXPECT_EQ(garbage.retryBackOff, 0) << garbage.errorMessage;

  const Answer& null = answers[jobs["nil"]];
  EXPECT_EQ(null.rpc, "CompleteJob") << null.errorMessage;
  EXPECT_EQ(null.variables, R"({"#project":"p1","find":{"data":[]}})");

  const Answer& huge = answers[jobs["huge"]];
  EXPECT_THAT(huge.errorMessage,
              HasSubstr(fmt::format("the reply is larger than {} bytes", kMaxReplyBytes)));
  EXPECT_EQ(huge.retryBackOff, 0);

  // 20 MB of error text: the fail request would be refused whole, so it is cut and says so.
  const Answer& big = answers[jobs["big500"]];
  EXPECT_EQ(big.rpc, "FailJob");
  EXPECT_LE(big.errorMessage.size(), 64u * 1024);
  EXPECT_THAT(big.errorMessage, ::testing::StartsWith("处理结果错误: settings: vvv"));
  EXPECT_THAT(big.errorMessage, ::testing::EndsWith(fmt::format(
                                    "(truncated, {} bytes)",
                                    std::string("处理结果错误: settings: ").size() + (20 << 20))));
}

// The jobs are waiting before the service starts, so its first activation delivers them together.
TEST_F(FaultTest, BatchWithInvalidUtf8) {
  int64_t before = AddJob("ok", "u1");
  int64_t bad = AddJob("ok", "u2", "{\"#project\":\"p1\",\"note\":\"\xff\"}");
  int64_t after = AddJob("ok", "u3");
  StartService();
  auto answers = ExpectAnsweredOnceInTime({before, bad, after});
  EXPECT_EQ(answers[before].rpc, "CompleteJob") << answers[before].errorMessage;
  EXPECT_EQ(answers[after].rpc, "CompleteJob") << answers[after].errorMessage;
  EXPECT_EQ(answers[bad].errorMessage, "获取变量错误: invalid UTF-8 at byte 25");
  EXPECT_EQ(answers[bad].retryBackOff, 0);
}

}  // namespace

// The stop under peer faults, against the built binary: jobs still running when the drain ends,
// MongoDB hung, the gateway gone, a second signal, the MQTT broker gone while the service stops.
// Every scenario checks the stop's invariants once: the process ends with status 0 within
// DrainTimeout + 5 s (a second signal: within its pause of about a second), and every job is
// answered at most once, none with a retry taken from it. Also here: a completion larger than
// the gateway accepts, and a JobDeadline longer than a job's reservation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "gateway_double.h"
#include "private_servers.h"
#include "service/gateway/zeebe.h"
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
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
using ::testing::HasSubstr;
namespace json = rowlark::service::json;
namespace http = rowlark::support::http;
namespace zeebe = rowlark::service::gateway;

constexpr int kRetries = 3;
// What the closing pause, process start-up of the signal handling and a loaded machine add to a
// bound measured from outside (more in a sanitizer build).
const auto kSlack = rowlark::testing::Scaled(1500ms);

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A private mosquitto, killed by the scenario that loses the broker.
class Broker {
 public:
  explicit Broker(const rowlark::testing::TempDir& dir) : port_(FreePort()) {
    std::ostringstream conf;
    conf << "persistence false\nlog_dest none\nlistener " << port_
         << " 127.0.0.1\nallow_anonymous true\n";
    process_ = std::make_unique<Process>(
        "/usr/sbin/mosquitto", std::vector<std::string>{"-c", dir.Write("mosquitto.conf", conf.str())});
  }
  int port() const { return port_; }
  void Kill() {
    process_->Signal(SIGKILL);
    (void)process_->Wait(5s);
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

// Takes the connections of a port and never says a word: calls to it wait for their deadline.
class SilentPort {
 public:
  explicit SilentPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      ADD_FAILURE() << "cannot listen on port " << port;
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

 private:
  int fd_ = -1;
};

struct ServiceOptions {
  int drainTimeout = 1;
  std::string mongoUri;
  std::string mqttHost;
  int mqttPort = 0;
  int64_t jobDeadline = 30000;
};

class StopFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = "stop" + std::to_string(::getpid());
    ASSERT_TRUE(rowlark::testing::StoreToken(Env("ROWLARK_REDIS_ADDR"), project_));
    ASSERT_TRUE(gateway_.Start().has_value());
  }
  void TearDown() override {
    release_ = true;
    if (service_ && HasFailure()) {
      const std::string err = service_->Stderr();
      std::cerr << "rowlark's standard error (end):\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
    }
    service_.reset();
    gateway_.Stop();
  }

  void StartService(const ServiceOptions& o) {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 5, Output: stderr}\n"
      << "Mongo: {Addr: '" << (o.mongoUri.empty() ? Env("ROWLARK_MONGO_URI") : o.mongoUri)
      << "', HeartbeatInterval: 1}\n"
      << "Redis: {Addrs: '" << Env("ROWLARK_REDIS_ADDR") << "'}\n"
      << "MQTT: {Host: '" << (o.mqttHost.empty() ? Env("ROWLARK_MQTT_HOST") : o.mqttHost)
      << "', Port: " << (o.mqttPort == 0 ? Env("ROWLARK_MQTT_PORT") : std::to_string(o.mqttPort))
      << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 60}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address()
      << "', UsePlaintextConnection: true, JobDeadline: " << o.jobDeadline << ", RetryBackOff: 500}\n"
      << "Ops: {DrainTimeout: " << o.drainTimeout << "}\n";
    service_ = std::make_unique<Process>(Process::BinaryPath("rowlark"),
                                         std::vector<std::string>{"-c", dir_.Write("config.yaml", c.str())});
  }

  // Each records request holds its job until the test lets go (or 30 s pass).
  void HoldJobs() {
    rest_.SetHandler([this](const http::RecordedRequest&) {
      ++started_;
      for (int i = 0; i < 600 && !release_; ++i) std::this_thread::sleep_for(50ms);
      return http::Reply(200, R"([{"id":"r1"}])");
    });
  }

  int64_t AddJob(const std::string& table = "sheet") {
    JobSpec job;
    job.customHeaders = *json::Marshal(
        json::Value{{"config", *json::Marshal(json::Value{{"table", {{"id", table}, {"name", table}}}})}});
    job.variables = *json::Marshal(json::Value{{"#project", project_}});
    job.retries = kRetries;
    job.elementId = "find";
    return gateway_.AddJob(job);
  }

  // Signals the stop; the time from the signal to the exit, or nullopt when it did not exit.
  std::optional<Clock::duration> Stop(std::chrono::milliseconds within) {
    auto sent = Clock::now();
    service_->Signal(SIGTERM);
    auto status = service_->Wait(within);
    if (!status) return std::nullopt;
    EXPECT_EQ(*status, 0);
    return Clock::now() - sent;
  }

  // No job lost a retry or was answered twice; with the gateway there throughout, each was
  // answered exactly once: completed, or handed back (retries unchanged, no back-off).
  void ExpectEveryJobAnsweredAtMostOnce(const std::vector<int64_t>& keys, bool gatewayThere) {
    std::map<int64_t, std::vector<Answer>> byJob;
    for (const auto& a : gateway_.Answers()) {
      if (a.status == grpc::StatusCode::OK) byJob[a.jobKey].push_back(a);
    }
    for (int64_t key : keys) {
      const auto& answers = byJob[key];
      ASSERT_LE(answers.size(), 1u) << "job " << key << " answered twice";
      if (answers.empty()) {
        EXPECT_FALSE(gatewayThere) << "job " << key << " left unanswered";
        continue;
      }
      const Answer& a = answers.front();
      if (a.rpc == "CompleteJob") continue;
      EXPECT_THAT(a.errorMessage, ::testing::AnyOf(::testing::Eq(zeebe::kHandedBackMessage),
                                                   ::testing::Eq(zeebe::kStoppedMessage)));
      EXPECT_EQ(a.retries, kRetries) << "job " << key << ": " << a.errorMessage;
      EXPECT_EQ(a.retryBackOff, 0) << "job " << key;
    }
  }

  rowlark::testing::TempDir dir_{"rowlark-stop-fault-"};
  GatewayDouble gateway_;
  http::HttpDouble rest_;
  std::unique_ptr<Process> service_;
  std::string project_;
  std::atomic<int> started_{0};
  std::atomic<bool> release_{false};
};

struct StopCase {
  const char* name;
  int drainTimeout;
  bool jobsRunning;      // four jobs held by the REST stand-in and two queued when the stop comes
  bool mongoHung;        // SIGSTOP on MongoDB just before the stop
  // Just before the stop the gateway goes (answers cannot reach it): refusing connections, or,
  // when silent, taking them and never answering.
  bool gatewayGone;
  bool gatewaySilent;
  std::chrono::milliseconds secondSignal;  // 0: none; else SIGINT this long after the SIGTERM
  const char* drainLine;                   // expected in the log, when not null
};

class StopBound : public StopFaultTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBound, EndsWithinItsBoundAndHandsJobsBack) {
  const StopCase& c = GetParam();
  MongoServer mongo;
  HoldJobs();
  StartService({.drainTimeout = c.drainTimeout, .mongoUri = mongo.Uri()});
  std::vector<int64_t> keys;
  if (c.jobsRunning) {
    for (int i = 0; i < 6; ++i) keys.push_back(AddJob());
    for (int i = 0; i < 600 && started_ < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(started_, 4) << service_->Stderr();
  } else {
    std::this_thread::sleep_for(1500ms);  // the first long poll is held by the gateway
  }
  std::unique_ptr<SilentPort> silent;
  if (c.gatewayGone) {
    gateway_.Stop();
    if (c.gatewaySilent) silent = std::make_unique<SilentPort>(gateway_.Port());
    if (!c.jobsRunning) {
      // The poller is then in its back-off (refused), or waiting for the connection (silent).
      if (!c.gatewaySilent) {
        ASSERT_TRUE(service_->WaitForOutput("Failed to activate jobs for worker 'default'", 10s))
            << service_->Stderr();
      }
      std::this_thread::sleep_for(2s);
    }
  }
  if (c.mongoHung) mongo.Hang();

  const auto sent = Clock::now();
  service_->Signal(SIGTERM);
  std::optional<Clock::time_point> second;
  if (c.secondSignal.count() > 0) {
    std::this_thread::sleep_for(c.secondSignal);
    second = Clock::now();
    service_->Signal(SIGINT);
  }
  const auto bound = second ? (*second - sent) + 1s + kSlack : std::chrono::seconds(c.drainTimeout) + 5s + kSlack;
  auto status = service_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(bound) + 30s);
  const auto took = Clock::now() - sent;
  std::cout << c.name << ": stop took " << Ms(took) << " ms"
            << (second ? " (" + std::to_string(Ms(Clock::now() - *second)) + " ms after the second signal)" : "")
            << "\n";
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LE(took, bound);
  mongo.Resume();
  silent.reset();
  if (c.gatewayGone) ASSERT_TRUE(gateway_.Start().has_value());

  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("msg=\"服务退出\""));
  if (c.drainLine != nullptr) EXPECT_THAT(log, HasSubstr(c.drainLine));
  ExpectEveryJobAnsweredAtMostOnce(keys, !c.gatewayGone && !second);
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopBound,
    ::testing::Values(
        StopCase{"JobsOutlastTheDrain", 1, true, false, false, false, 0ms,
                 "drain finished: 0 answered, 6 handed back, 0 abandoned"},
        StopCase{"MongoHung", 1, true, true, false, false, 0ms,
                 "drain finished: 0 answered, 6 handed back, 0 abandoned"},
        StopCase{"GatewayGone", 1, true, false, true, false, 0ms,
                 "drain finished: 0 answered, 0 handed back, 6 abandoned"},
        StopCase{"GatewaySilent", 1, true, false, true, true, 0ms,
                 "drain finished: 0 answered, 0 handed back, 6 abandoned"},
        StopCase{"MongoHungAndGatewaySilent", 1, true, true, true, true, 0ms, nullptr},
        StopCase{"PollerBackingOff", 1, false, false, true, false, 0ms, nullptr},
        StopCase{"PollerConnecting", 1, false, false, true, true, 0ms, nullptr},
        StopCase{"PollerConnectingSecondSignal", 1, false, false, true, true, 400ms, nullptr},
        StopCase{"SecondSignalWithMongoHungAndGatewaySilent", 60, true, true, true, true, 400ms,
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Jobs whose definition read is inside a hung MongoDB when the stop comes: the driver's call cannot
// be cancelled and would hold the handlers for its 30 s socket timeout; the stop keeps its bound.
TEST_F(StopFaultTest, JobsInsideAHungMongoDBDoNotHoldTheStop) {
  MongoServer mongo;
  StartService({.drainTimeout = 1, .mongoUri = mongo.Uri()});
  // Connected, its first long poll held by the gateway (a sanitizer build starts slower).
  std::this_thread::sleep_for(rowlark::testing::Scaled(1500ms));
  mongo.Hang();
  std::vector<int64_t> keys;
  // Each job names a worksheet nobody cached, so each reads MongoDB.
  for (int i = 0; i < 4; ++i) keys.push_back(AddJob("uncached" + std::to_string(i)));
  for (auto until = Clock::now() + rowlark::testing::Scaled(10s);
       Clock::now() < until && gateway_.PeakActivated() < 4;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(gateway_.PeakActivated(), 4) << service_->Stderr();
  std::this_thread::sleep_for(1s);  // the handlers are now waiting for MongoDB's reply

  auto took = Stop(std::chrono::milliseconds(6000 + 30000));
  ASSERT_TRUE(took.has_value()) << "the process did not end";
  std::cout << "stop with jobs inside a hung MongoDB took " << Ms(*took) << " ms\n";
  EXPECT_LE(*took, 1s + 5s + kSlack);
  mongo.Resume();
  EXPECT_THAT(service_->Stderr(), HasSubstr("msg=\"服务退出\""));
  ExpectEveryJobAnsweredAtMostOnce(keys, false);
}

// The records make the completion larger than the gateway takes (4 MiB): no back-pressure to wait
// out, so the job is failed at once with a small request that names both sizes.
TEST_F(StopFaultTest, CompletionLargerThanTheGatewayTakesFailsAtOnce) {
  // Owned by the handler, which the REST double may still run after this body has returned.
  auto reply = std::make_shared<const std::string>(R"([{"id":"r1","blob":")" + std::string(5 << 20, 'x') + R"("}])");
  rest_.SetHandler([reply](const http::RecordedRequest&) { return http::Reply(200, *reply); });
  // The bound below tells a refusal at once from a retry loop until the job's deadline; both
  // stretch under a sanitizer, where moving the 5 MB alone can take seconds on a loaded machine.
  const auto deadline = rowlark::testing::Scaled(30s);
  StartService({.jobDeadline = deadline.count()});
  const auto added = Clock::now();
  int64_t key = AddJob();
  ASSERT_TRUE(gateway_.WaitForAccepted(1, 60s)) << service_->Stderr();
  const auto took = Clock::now() - added;
  std::cout << "oversized completion answered after " << Ms(took) << " ms\n";
  auto answers = gateway_.Answers();
  ASSERT_EQ(answers.size(), 1u);
  const Answer& a = answers.front();
  EXPECT_EQ(a.jobKey, key);
  EXPECT_EQ(a.rpc, "FailJob");
  EXPECT_THAT(a.errorMessage, HasSubstr("the request is too large for the gateway: "));
  EXPECT_THAT(a.errorMessage, HasSubstr("the limit is 4194304 bytes"));
  EXPECT_EQ(a.retries, kRetries - 1);
  EXPECT_EQ(a.retryBackOff, 0) << "a size refusal is not back-pressure";
  EXPECT_LT(took, deadline * 2 / 3) << "no retry loop until the job's deadline";
  ASSERT_TRUE(Stop(10s).has_value());
}

// Killing the broker while the service stops (one Ctrl-C for both) is logged and the stop runs to
// its end; while serving it still ends the process with status 1.
struct BrokerCase {
  const char* name;
  bool duringStop;
  int exitStatus;
};

class BrokerGone : public StopFaultTest, public ::testing::WithParamInterface<BrokerCase> {};

TEST_P(BrokerGone, EndsTheProcessOnlyWhileServing) {
  const BrokerCase& c = GetParam();
  Broker broker(dir_);
  HoldJobs();
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(20ms);  // the broker's start
  StartService({.drainTimeout = 2, .mqttHost = "127.0.0.1", .mqttPort = broker.port()});
  std::vector<int64_t> keys{AddJob()};
  for (int i = 0; i < 600 && started_ < 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(started_, 1) << service_->Stderr();

  const auto sent = Clock::now();
  if (c.duringStop) {
    service_->Signal(SIGTERM);
    ASSERT_TRUE(service_->WaitForOutput("draining jobs before stop", 5s)) << service_->Stderr();
  }
  broker.Kill();
  auto status = service_->Wait(2s + 5s + kSlack);
  std::cout << c.name << ": exit status " << (status ? std::to_string(*status) : "none") << " after "
            << Ms(Clock::now() - sent) << " ms\n";
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.exitStatus);
  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("MQTT Lost错误: "));
  if (c.duringStop) {
    EXPECT_THAT(log, HasSubstr("msg=\"服务退出\""));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("level=fatal")));
    ExpectEveryJobAnsweredAtMostOnce(keys, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Stop, BrokerGone,
                         ::testing::Values(BrokerCase{"DuringTheStop", true, 0},
                                           BrokerCase{"WhileServing", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StopFaultTest, JobDeadlineLongerThanTheReservationIsRefusedAtStart) {
  StartService({.jobDeadline = 300001});
  auto status = service_->Wait(20s);
  ASSERT_TRUE(status.has_value()) << service_->Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(service_->Stderr(),
              HasSubstr("创建流程引擎客户端错误: Zeebe.JobDeadline 300001 ms is longer than the 300000 ms "
                        "the gateway reserves a job for this worker"));
  EXPECT_TRUE(gateway_.Activations().empty());
}

}  // namespace

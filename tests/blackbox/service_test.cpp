// The built binary against real stores and brokers: start-up failures release what was built,
// newest first; a running service serves a job, ignores SIGHUP and stops in order on SIGTERM; no
// signal is lost; a connection closed by a server does not end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gateway_double.h"
#include "service/stores/redisdb/client.h"
#include "service/stores/redisdb/pool.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
#include "support/env/token.h"
#include "support/http/http_double.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using rowlark::testing::Process;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

// Positions of the release lines, in the order they were written.
std::vector<std::string> Released(const std::string& log) {
  std::vector<std::string> names;
  std::regex line("已释放组件: ([a-z]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start().has_value());
  }
  void TearDown() override {
    gateway_.Stop();
  }

  struct Overrides {
    std::string redis_addr = Env("ROWLARK_REDIS_ADDR");
    std::string mqtt_port = Env("ROWLARK_MQTT_PORT");
    std::string log = "Output: stderr";
    std::string extra;  // further top-level lines
  };

  std::string Config(const Overrides& o) {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 5, " << o.log << "}\n"
      << "Mongo: {Addr: '" << Env("ROWLARK_MONGO_URI") << "', HeartbeatInterval: 10}\n"
      << "Redis: {Addrs: '" << o.redis_addr << "'}\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << o.mqtt_port << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 10}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address() << "', UsePlaintextConnection: true}\n"
      << o.extra;
    return dir_.Write("config.yaml", c.str());
  }

  // A token for `project` in Redis, and the reply of the records request.
  void Serveable(const std::string& project) {
    ASSERT_TRUE(rowlark::testing::StoreToken(Env("ROWLARK_REDIS_ADDR"), project));
    rest_.SetReply({200, R"([{"id":"r1"}])"});
  }

  // Offers one job of `project` and waits for its answer.
  rowlark::testing::gateway::Answer RunJob(const std::string& project, const Process& p) {
    JobSpec job;
    job.customHeaders = *json::Marshal(
        json::Value{{"config", R"({"table":{"id":"none","name":"sheet"},"selectOne":true})"}});
    job.variables = *json::Marshal(json::Value{{"#project", project}});
    job.elementId = "find";
    // Answers of earlier jobs (a failed one comes back while it has retries) are not this one's.
    const int64_t key = gateway_.AddJob(job);
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      for (const auto& a : gateway_.Answers()) {
        if (a.jobKey == key) return a;
      }
    }
    ADD_FAILURE() << "job " << key << " was not answered\n" << p.Stderr();
    return {};
  }

  rowlark::testing::TempDir dir_{"rowlark-service-"};
  GatewayDouble gateway_;
  rowlark::support::http::HttpDouble rest_;
};

TEST_F(ServiceTest, RedisUnreachableAtStart) {
  Overrides o;
  o.redis_addr = "127.0.0.1:1";
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(o)});
  ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();
  std::string err = p.Stderr();
  std::regex error_line("level=error msg=\"Redis客户端Ping错误: [^\n]*");
  EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), error_line), std::sregex_iterator()), 1) << err;
  EXPECT_EQ(Released(err), (std::vector<std::string>{"mongodb", "js"})) << err;
  EXPECT_TRUE(gateway_.Activations().empty());
}

TEST_F(ServiceTest, MqttUnreachableAtStart) {
  Overrides o;
  o.mqtt_port = "1";
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(o)});
  ASSERT_EQ(p.Wait(60s), 0) << p.Stderr();
  std::string err = p.Stderr();
  EXPECT_NE(err.find("level=error msg=\"创建MQTT客户端错误: "), std::string::npos) << err;
  EXPECT_EQ(Released(err), (std::vector<std::string>{"zeebe", "redis", "mongodb", "js"})) << err;
}

TEST_F(ServiceTest, ServesJobsIgnoresHangupStopsInOrder) {
  const std::string project = "svc" + std::to_string(::getpid());
  ASSERT_TRUE(rowlark::testing::StoreToken(Env("ROWLARK_REDIS_ADDR"), project));
  rest_.SetReply({200, R"([{"id":"r1"}])"});
  Overrides o;
  const auto log_file = dir_.path() / "logs" / "rowlark.log";
  o.log = "Output: file, OutputFile: '" + log_file.string() + "'";
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(o)});

  JobSpec job;
  job.customHeaders = *json::Marshal(json::Value{{"config", R"({"table":{"id":"none","name":"sheet"},"selectOne":true})"}});
  job.variables = *json::Marshal(json::Value{{"#project", project}});
  job.elementId = "find";
  gateway_.AddJob(job);
  ASSERT_TRUE(gateway_.WaitForAccepted(1, 60s)) << p.Stderr();
  auto answer = gateway_.Answers().front();
  EXPECT_EQ(answer.rpc, "CompleteJob") << answer.errorMessage;
  EXPECT_EQ(answer.variables, R"({"#project":")" + project + R"(","find":{"id":"r1"}})");

  auto log = [&] {
    std::ifstream in(log_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  p.Signal(SIGHUP);
  for (int i = 0; i < 100 && log.operator()().find("接收到信号[hangup]") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(log().find("msg=\"接收到信号[hangup]\""), std::string::npos);
  EXPECT_FALSE(p.Wait(300ms).has_value()) << "SIGHUP must not stop the service";

  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0);
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 900ms);

  std::string text = log();
  auto term = text.find("接收到信号[terminated]");
  auto bye = text.find("msg=\"服务退出\"");
  ASSERT_NE(term, std::string::npos) << text;
  ASSERT_NE(bye, std::string::npos) << text;
  EXPECT_LT(term, bye);
  EXPECT_EQ(Released(text.substr(term)),
            (std::vector<std::string>{"mq", "zeebe", "redis", "mongodb", "js"}))
      << text;
  // The start line is written before the log settings apply: text form on standard error.
  EXPECT_NE(p.Stderr().find("level=info msg=\"服务启动，运行模式：test，版本号：v3.0.22，进程号："), std::string::npos);
  // Then the zone in force: the process's TZ (inherited from this test), or the system's.
  const char* tz = std::getenv("TZ");
  const std::string zone = tz != nullptr && *tz != '\0' ? tz : "system";
  EXPECT_NE(p.Stderr().find("level=info msg=\"时区：" + zone + " ("), std::string::npos) << p.Stderr();
}

TEST_F(ServiceTest, HangupAndTerminateTogetherStopTheService) {
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(Overrides{})});
  // Serving once the worker polls.
  for (int i = 0; i < 1200 && gateway_.Activations().empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(gateway_.Activations().empty()) << p.Stderr();
  p.Signal(SIGHUP);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stderr();
  std::string err = p.Stderr();
  auto hup = err.find("接收到信号[hangup]");
  auto term = err.find("接收到信号[terminated]");
  ASSERT_NE(hup, std::string::npos) << err;
  ASSERT_NE(term, std::string::npos) << err;
  EXPECT_LT(hup, term);
  EXPECT_NE(err.find("msg=\"服务退出\""), std::string::npos) << err;
}

// Signals that come while a failed start-up winds down find nothing freed: they stay pending and
// the process ends with the status of the failure (0), without a sanitizer report.
TEST_F(ServiceTest, SignalsAfterAFailedStartUp) {
  Overrides o;
  o.redis_addr = "127.0.0.1:1";
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(o)});
  ASSERT_TRUE(p.WaitForOutput("服务启动", 60s)) << p.Stderr();
  std::optional<int> status;
  for (int i = 0; i < 400 && !(status = p.Wait(10ms)); ++i) {
    p.Signal(i % 2 == 0 ? SIGTERM : SIGHUP);
  }
  if (!status) status = p.Wait(60s);
  ASSERT_EQ(status, 0) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Sanitizer"), std::string::npos) << p.Stderr();
}

// In RabbitMQ mode nothing else sets SIGPIPE aside: a Redis connection that the server closed is
// written to, the write fails, and the next job goes on a new connection. The first command after
// the kill is large, so that its write outlasts the server's reset.
TEST_F(ServiceTest, RedisConnectionClosedByTheServerInRabbitMode) {
  const std::string project = "pipe" + std::to_string(::getpid());
  Serveable(project);
  Overrides o;
  o.mqtt_port = "1";  // unused: a start-up that tried MQTT would fail
  o.extra = "MQ: {MQType: rabbit}\nRabbitMQ: {Host: '" + Env("ROWLARK_AMQP_HOST") +
            "', Port: " + Env("ROWLARK_AMQP_PORT") + ", Username: '" + Env("ROWLARK_AMQP_USER") +
            "', Password: '" + Env("ROWLARK_AMQP_PASSWORD") + "'}\n";
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(o)});
  auto first = RunJob(project, p);
  ASSERT_EQ(first.rpc, "CompleteJob") << first.errorMessage << p.Stderr();

  namespace redisdb = rowlark::service::stores::redisdb;
  for (int round = 0; round < 2; ++round) {
    {
      auto conn = redisdb::Conn::Dial(rowlark::service::Context::Background(),
                                      Env("ROWLARK_REDIS_ADDR"), {});
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      auto killed =
          (*conn)->RoundTrip(rowlark::service::Context::Background(),
                             redisdb::Args{"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
      ASSERT_TRUE(killed.has_value()) << killed.error().Message();
    }
    std::this_thread::sleep_for(100ms);
    auto large = RunJob(std::string(4 << 20, 'p'), p);
    EXPECT_FALSE(large.rpc.empty());
    ASSERT_FALSE(p.Wait(10ms).has_value()) << "the service ended: " << p.Stderr().substr(0, 4096);
    auto next = RunJob(project, p);
    EXPECT_EQ(next.rpc, "CompleteJob") << next.errorMessage;
  }
  // Whichever write meets a closed peer, the process sets the signal aside.
  p.Signal(SIGPIPE);
  auto after = RunJob(project, p);
  EXPECT_EQ(after.rpc, "CompleteJob") << after.errorMessage;
  ASSERT_FALSE(p.Wait(10ms).has_value()) << "the service ended on SIGPIPE";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Stderr();
}

}  // namespace

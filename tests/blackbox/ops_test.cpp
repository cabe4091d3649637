// The built binary as operators see it: the drain at stop (started jobs answered, queued ones
// handed back, a bounded stop that a second signal cuts short), readiness that follows the
// gateway, and metrics that count the jobs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "gateway_double.h"
#include "service/gateway/zeebe.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/readme.h"
#include "support/env/temp_dir.h"
#include "support/env/token.h"
#include "support/http/http_double.h"
#include "support/metrics/exposition.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using rowlark::testing::Process;
using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start().has_value());
    project_ = "ops" + std::to_string(::getpid());
    ASSERT_TRUE(rowlark::testing::StoreToken(Env("ROWLARK_REDIS_ADDR"), project_));
    opsPort_ = rowlark::testing::FreePort();
  }
  void TearDown() override {
    gateway_.Stop();
  }

  std::string Config(const std::string& ops) {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 5, Output: file, OutputFile: '" << LogPath().string() << "'}\n"
      << "Mongo: {Addr: '" << Env("ROWLARK_MONGO_URI") << "', HeartbeatInterval: 10}\n"
      << "Redis: {Addrs: '" << Env("ROWLARK_REDIS_ADDR") << "'}\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << Env("ROWLARK_MQTT_PORT") << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 60}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address() << "', UsePlaintextConnection: true}\n"
      << "Ops: {Addr: '127.0.0.1:" << opsPort_ << "'" << ops << "}\n";
    return dir_.Write("config.yaml", c.str());
  }

  fs::path LogPath() const { return dir_.path() / "rowlark.log"; }
  std::string Log() const {
    std::ifstream in(LogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      if (Log().find(needle) != std::string::npos) return true;
    }
    return false;
  }

  int64_t AddJob(bool valid = true) {
    JobSpec job;
    job.retries = valid ? 3 : 1;  // a failed job then has none left and does not come back
    if (valid) {
      job.customHeaders =
          *json::Marshal(json::Value{{"config", R"({"table":{"id":"none","name":"sheet"},"selectOne":true})"}});
    }
    job.variables = *json::Marshal(json::Value{{"#project", project_}});
    job.elementId = "find";
    return gateway_.AddJob(job);
  }

  std::optional<httplib::Result> Get(const std::string& path) {
    httplib::Client c("127.0.0.1", opsPort_);
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    return c.Get(path);
  }
  // Polls `path` until it answers `status`; the last body seen.
  std::optional<std::string> WaitForStatus(const std::string& path, int status, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      auto r = Get(path);
      if (r && *r && (*r)->status == status) return (*r)->body;
    }
    return std::nullopt;
  }

  rowlark::testing::TempDir dir_{"rowlark-ops-"};
  GatewayDouble gateway_;
  rowlark::support::http::HttpDouble rest_;
  std::string project_;
  int opsPort_ = 0;
};

// Answers per job key; a key answered twice shows up with two entries.
std::map<int64_t, std::vector<Answer>> ByJob(const std::vector<Answer>& answers) {
  std::map<int64_t, std::vector<Answer>> out;
  for (const auto& a : answers) out[a.jobKey].push_back(a);
  return out;
}

TEST_F(OpsTest, StopAnswersStartedJobsAndHandsBackQueuedOnes) {
  // Four handler threads take four jobs; each request holds its job for a while. The count is
  // shared with the handler, which the REST double may still run after this body has returned.
  auto count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& started = *count;
  rest_.SetHandler([count](const rowlark::support::http::RecordedRequest&) {
    ++*count;
    std::this_thread::sleep_for(1500ms);
    return rowlark::support::http::Reply(200, R"([{"id":"r1"}])");
  });
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(", DrainTimeout: 5")});
  std::vector<int64_t> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(AddJob());
  for (int i = 0; i < 600 && started < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(started, 4) << Log();
  ASSERT_TRUE(WaitForStatus("/readyz", 200, 10s)) << Log();

  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(5s + 2s), 0) << Log();
  std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms\n";

  auto answers = ByJob(gateway_.Answers());
  int completed = 0, handedBack = 0;
  for (int64_t key : keys) {
    ASSERT_EQ(answers[key].size(), 1u) << "job " << key;
    const Answer& a = answers[key].front();
    if (a.rpc == "CompleteJob") {
      ++completed;
    } else {
      EXPECT_EQ(a.rpc, "FailJob");
      EXPECT_EQ(a.errorMessage, rowlark::service::gateway::kHandedBackMessage);
      EXPECT_EQ(a.retries, 3) << "a handed-back job keeps its retries";
      EXPECT_EQ(a.retryBackOff, 0);
      ++handedBack;
    }
  }
  EXPECT_EQ(completed, 4);
  EXPECT_EQ(handedBack, 8);

  std::string log = Log();
  std::vector<std::string> order = {"接收到信号[terminated]",
                                    "draining jobs before stop: 12 in hand, 4 started, 8 queued",
                                    "drain finished: 4 answered, 8 handed back, 0 abandoned",
                                    "已释放组件: mq", "已释放组件: zeebe", "已释放组件: redis",
                                    "已释放组件: mongodb", "msg=\"服务退出\""};
  size_t at = 0;
  for (const auto& line : order) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
}

TEST_F(OpsTest, ASecondSignalCutsTheDrainShort) {
  // Shared with the handler, which the REST double may still run after this body has returned;
  // the held requests are let go however the body ends.
  struct Gate {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
  };
  auto gate = std::make_shared<Gate>();
  std::unique_ptr<Gate, void (*)(Gate*)> releaseOnExit(gate.get(), [](Gate* g) { g->release = true; });
  std::atomic<int>& started = gate->started;
  std::atomic<bool>& release = gate->release;
  rest_.SetHandler([gate](const rowlark::support::http::RecordedRequest&) {
    ++gate->started;
    for (int i = 0; i < 600 && !gate->release; ++i) std::this_thread::sleep_for(50ms);
    return rowlark::support::http::Reply(200, "[]");
  });
  Process p(Process::BinaryPath("rowlark"), {"-c", Config(", DrainTimeout: 60")});
  for (int i = 0; i < 6; ++i) AddJob();
  for (int i = 0; i < 600 && started < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(started, 4) << Log();

  p.Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog("drain finished", 0ms) || WaitForLog("draining jobs before stop", 10s)) << Log();
  EXPECT_FALSE(p.Wait(500ms).has_value()) << "the drain waits for the started jobs";
  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(5s), 0) << Log();
  std::cout << "stop after the second signal took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms\n";
  release = true;
  std::string log = Log();
  EXPECT_NE(log.find("drain finished: 0 answered, 2 handed back, 4 abandoned"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"服务退出\""), std::string::npos) << log;
}

// Every family the README documents is in the very first scrape, with its help and type and a
// series at 0 for each label value known in advance, so that an alert on a rate or on a series'
// absence works from the start.
TEST_F(OpsTest, TheFirstScrapeHoldsEveryDocumentedMetric) {
  Process p(Process::BinaryPath("rowlark"), {"-c", Config("")});
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 30s; text.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    auto r = Get("/metrics");
    if (r && *r && (*r)->status == 200) text = (*r)->body;
  }
  ASSERT_FALSE(text.empty()) << Log();
  std::string error;
  auto samples = rowlark::testing::ParseExposition(text, &error);
  ASSERT_TRUE(samples) << error;
  const auto has = [&](const std::string& start) {
    return samples->find("\n" + start) != std::string::npos || samples->rfind(start, 0) == 0;
  };

  const auto rows = rowlark::testing::ReadmeTable("| Name | Type | Labels | Meaning |");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const auto names = rowlark::testing::Backticked(row[0]);
    ASSERT_EQ(names.size(), 1u) << row[0];
    const std::string& name = names[0];
    const std::string& type = row[1];
    EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
    EXPECT_NE(text.find("# TYPE " + name + " " + type + "\n"), std::string::npos) << name << " " << type;
    EXPECT_TRUE(has(name + (type == "histogram" ? "_count{" : "{"))) << name << "\n" << *samples;
    // "`label`: `a`, `b`": the label's every value, each a series from the start.
    const auto labels = rowlark::testing::Backticked(row[2]);
    if (!labels.empty() && row[2].rfind("`" + labels[0] + "`: ", 0) == 0) {
      for (size_t i = 1; i < labels.size(); ++i) {
        EXPECT_TRUE(has(name + "{" + labels[0] + "=" + labels[i] + "}")) << name << " " << labels[i] << "\n" << *samples;
      }
    }
  }
  // Nothing failed yet, and what can fail shows 0: every cause, every gateway status, every REST
  // service with every status class.
  for (const char* want : {"rowlark_jobs_failed_total{cause=headers} 0.0", "rowlark_jobs_failed_total{cause=gateway_request} 0.0",
                           "rowlark_activation_request_failures_total{status=Unavailable} 0.0",
                           "rowlark_activation_request_failures_total{status=ResourceExhausted} 0.0",
                           "rowlark_rest_requests_total{service=table,status_class=5xx} 0.0",
                           "rowlark_rest_requests_total{service=core,status_class=error} 0.0",
                           "rowlark_rest_request_duration_seconds_count{service=spm} 0.0",
                           "rowlark_job_duration_seconds_count{} 0.0",
                           "rowlark_settings_evaluation_duration_seconds_count{} 0.0"}) {
    EXPECT_TRUE(has(std::string(want) + "\n")) << want << "\n" << *samples;
  }
  EXPECT_FALSE(has("rowlark_activation_request_failures_total{status=OK}")) << "success is no failure";

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(15s), 0) << Log();
}

// A stop with no job in hand still shows itself to the probes: the endpoint answers 503
// "stopping" until the process ends instead of closing its port once the components are gone.
TEST_F(OpsTest, TheEndpointAnswersStoppingUntilTheProcessEnds) {
  Process p(Process::BinaryPath("rowlark"), {"-c", Config("")});
  ASSERT_TRUE(WaitForStatus("/healthz", 200, 30s)) << Log();
  p.Signal(SIGTERM);
  // The closing line comes after every component is released, and the closing pause of a second
  // follows it: a moment into that pause the endpoint still answers.
  ASSERT_TRUE(WaitForLog("服务退出", 15s)) << Log();
  std::this_thread::sleep_for(300ms);
  auto r = Get("/healthz");
  ASSERT_TRUE(r && *r) << "the endpoint is gone before the process ends";
  EXPECT_EQ((*r)->status, 503);
  EXPECT_EQ((*r)->body, "stopping\n");
  ASSERT_EQ(p.Wait(15s), 0) << Log();
}

TEST_F(OpsTest, ReadinessFollowsTheGatewayAndMetricsCountTheJobs) {
  rest_.SetReply({200, R"([{"id":"r1"}])"});
  Process p(Process::BinaryPath("rowlark"), {"-c", Config("")});
  ASSERT_TRUE(WaitForStatus("/healthz", 200, 30s)) << Log();
  ASSERT_TRUE(WaitForStatus("/readyz", 200, 30s)) << Log();

  for (int i = 0; i < 5; ++i) AddJob();
  for (int i = 0; i < 2; ++i) AddJob(false);
  ASSERT_TRUE(gateway_.WaitForAccepted(7, 60s)) << Log();

  // The parser of the Prometheus project reads the exposition. The service counts an answer just
  // after the gateway took it, and one reading is not a snapshot: read until all show.
  const std::vector<std::string> wanted = {
      "rowlark_jobs_activated_total{} 7.0", "rowlark_jobs_completed_total{} 5.0",
      "rowlark_jobs_failed_total{cause=headers} 2.0", "rowlark_job_duration_seconds_count{} 7.0",
      "rowlark_jobs_in_hand{} 0.0", "rowlark_rest_requests_total{service=table,status_class=2xx} 5.0",
      "rowlark_build_info{version=v3.0.22} 1.0"};
  auto allThere = [&](const std::string& samples) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return samples.find(w + "\n") != std::string::npos; });
  };
  std::string samples;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = Get("/metrics");
    ASSERT_TRUE(r && *r);
    ASSERT_EQ((*r)->status, 200);
    std::string error;
    auto parsed = rowlark::testing::ParseExposition((*r)->body, &error);
    ASSERT_TRUE(parsed) << error;
    samples = *parsed;
    if (allThere(samples)) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const std::string& want : wanted) {
    EXPECT_NE(samples.find(want + "\n"), std::string::npos) << want << "\n" << samples;
  }


  gateway_.Stop();
  auto body = WaitForStatus("/readyz", 503, 30s);
  ASSERT_TRUE(body) << Log();
  EXPECT_NE(body->find("gateway: "), std::string::npos) << *body;
  ASSERT_TRUE(gateway_.Start().has_value());
  EXPECT_TRUE(WaitForStatus("/readyz", 200, 30s)) << Log();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(15s), 0) << Log();
}

}  // namespace

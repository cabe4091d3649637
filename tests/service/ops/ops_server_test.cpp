#include "service/ops/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/ops/metrics.h"
#include "support/metrics/exposition.h"

namespace rowlark::service::ops {
namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

std::unique_ptr<Server> MustStart(std::vector<Check> checks = {}) {
  auto server = Server::Start({.addr = "127.0.0.1:0"}, std::move(checks));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return std::move(*server);
}

TEST(OpsServer, HealthTurnsUnavailableOnceStopping) {
  auto server = MustStart();
  httplib::Client c("127.0.0.1", server->Port());
  auto r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server->SetStopping();
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "stopping\n");
}

TEST(OpsServer, ReadinessNamesWhatIsNotReady) {
  std::atomic<bool> gatewayOk{false}, redisOk{true};
  std::atomic<int> redisRuns{0};
  auto server = MustStart({
      {.name = "gateway",
       .run = [&](const Context&) -> Status {
         if (gatewayOk) return {};
         return Fail("no activation request reached it in the last 30s");
       }},
      {.name = "redis",
       .run = [&](const Context& ctx) -> Status {
         ++redisRuns;
         EXPECT_TRUE(ctx.Deadline().has_value());
         if (redisOk) return {};
         return Fail("connection refused");
       },
       .every = std::chrono::milliseconds(20)},
  });
  httplib::Client c("127.0.0.1", server->Port());
  while (redisRuns == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "gateway: no activation request reached it in the last 30s\n");

  gatewayOk = true;
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  redisOk = false;
  int seen = redisRuns;
  while (redisRuns < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "redis: connection refused\n");
}

TEST(OpsServer, MetricsParseAsTheExpositionFormat) {
  metrics::SetBuildInfo("9.9.9-test");
  metrics::JobsActivated(3);
  metrics::JobCompleted();
  metrics::JobFailed("task");
  metrics::JobDuration(0.2);
  metrics::Evaluation("time_limit", 0.1);
  metrics::RestRequest("table", 503, 0.01);
  metrics::RestRequest("table", 0, 0.01);
  metrics::ActivationRequest("UNAVAILABLE");
  auto server = MustStart();
  httplib::Client c("127.0.0.1", server->Port());
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string error;
  auto parsed = rowlark::testing::ParseExposition(r->body, &error);
  ASSERT_TRUE(parsed) << error;
  const std::string& samples = *parsed;
  for (const char* want : {
           "rowlark_build_info{version=9.9.9-test} 1.0",
           "rowlark_jobs_activated_total{} 3.0",
           "rowlark_jobs_completed_total{} 1.0",
           "rowlark_jobs_failed_total{cause=task} 1.0",
           "rowlark_job_duration_seconds_count{} 1.0",
           "rowlark_job_duration_seconds_bucket{le=0.25} 1.0",
           "rowlark_settings_evaluations_total{outcome=time_limit} 1.0",
           "rowlark_rest_requests_total{service=table,status_class=5xx} 1.0",
           "rowlark_rest_requests_total{service=table,status_class=error} 1.0",
           "rowlark_rest_request_duration_seconds_count{service=table} 2.0",
           "rowlark_activation_request_failures_total{status=UNAVAILABLE} 1.0",
       }) {
    EXPECT_NE(samples.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << samples;
  }
}

TEST(OpsServer, SilentAndOversizedClientsDoNotBlockOthers) {
  auto server = MustStart();
  // More silent connections than the server has threads, and one sending endless headers.
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(Connect(server->Port()));
  int huge = Connect(server->Port());
  std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ";
  ASSERT_GT(::send(huge, start.data(), start.size(), MSG_NOSIGNAL), 0);
  std::string filler(64 * 1024, 'a');
  for (int i = 0; i < 4; ++i) ::send(huge, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

  httplib::Client c("127.0.0.1", server->Port());
  c.set_connection_timeout(10);
  c.set_read_timeout(10);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : idle) ::close(fd);
  ::close(huge);
}

TEST(OpsServer, AnAddressInUseIsAnError) {
  auto first = MustStart();
  auto second = Server::Start({.addr = "127.0.0.1:" + std::to_string(first->Port())}, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("cannot listen on 127.0.0.1:"), std::string::npos);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000"}) {
    auto r = Server::Start({.addr = bad}, {});
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(OpsServer, StopEndsPromptlyWithAClientConnected) {
  auto server = MustStart();
  int fd = Connect(server->Port());
  server->Stop();
  server->Stop();
  ::close(fd);
}

}  // namespace
}  // namespace rowlark::service::ops

/*
 * Drives the ops HTTP server over real loopback sockets: health, readiness and metrics pages, the
 * limits on request size, time and connections, and the background checks and the stop. Each test
 * starts its own server on port 0 and asks it for the port the system chose. Ordinary requests go
 * through httplib, while Connect and Exchange use raw sockets where a test must send malformed,
 * slow or endless input or watch the connection close. Checks run beside the test body and share
 * atomics with it, so those are declared before the server and outlive it.
 */
#include "service/ops/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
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

// From `source`, one of the loopback addresses (all of 127/8 is local), when given.
int Connect(int port, const char* source = nullptr) {
  // The caller owns the returned descriptor and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source != nullptr) {
    // The port stays 0 from the value initialization, so the bind fixes the source address and
    // leaves the source port to the system.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << source;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means only that the kernel completed the handshake. A connection the server is about
  // to refuse for its limits connects just as well, so refusal shows later, as a close.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

// Expectations here are EXPECT and not ASSERT, because ASSERT needs a function that returns void.
// The streamed error message is evaluated only when the expectation fails.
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
  // Stopping changes the answers but does not close the listener: both requests below still get a
  // reply.
  server->SetStopping();
  r = c.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "stopping\n");
}

// Covers two kinds of check: "gateway" has no interval and "redis" runs every 20 ms in the
// background. The body of /readyz has a line for the failing check and none for the passing one.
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
         // Counted at the start of a run, which the wait for two more runs below relies on.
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
  // No wait is needed here: the new result of a check without an interval shows on the very next
  // request.
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  redisOk = false;
  // The run counted last may have read redisOk before it changed, so one more run is not enough.
  // With seen = 4, run 5 reads the new value, and the start of run 6 shows that run 5 has ended.
  int seen = redisRuns;
  while (redisRuns < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r = c.Get("/readyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "redis: connection refused\n");
}

TEST(OpsServer, MetricsParseAsTheExpositionFormat) {
  // The metrics are recorded before a server exists and still appear in its page, so they belong
  // to the process. The exact totals below would change if another test in the same process
  // recorded the same series.
  metrics::SetBuildInfo("9.9.9-test");
  metrics::JobsActivated(3);
  metrics::JobCompleted();
  metrics::JobFailed("task");
  metrics::JobDuration(0.2);
  metrics::Evaluation("time_limit", 0.1);
  // A status of 503 is counted as class 5xx and a status of 0 as class "error". Both requests go
  // into the duration histogram, hence its count of 2.0.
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
  // The parser's samples carry label values without quotes. The 0.2 s job shows up in the bucket
  // le=0.25, since a bucket counts what is at or below its bound.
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
    // The added line end closes the value: without it "1.0" would also be found in a longer number
    // such as "1.05".
    EXPECT_NE(samples.find(std::string(want) + "\n"), std::string::npos) << want << "\n" << samples;
  }
}

TEST(OpsServer, SilentAndOversizedClientsDoNotBlockOthers) {
  auto server = MustStart();
  // More silent connections than the server has threads, and one sending endless headers.
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(Connect(server->Port()));
  int huge = Connect(server->Port());
  // The header line is left open, so the server can't treat the request as complete.
  std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ";
  ASSERT_GT(::send(huge, start.data(), start.size(), MSG_NOSIGNAL), 0);
  std::string filler(64 * 1024, 'a');
  // MSG_DONTWAIT keeps the test from blocking once the server stops reading and the socket buffers
  // fill, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The result is
  // ignored because either outcome is fine here.
  for (int i = 0; i < 4; ++i) ::send(huge, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

  httplib::Client c("127.0.0.1", server->Port());
  // Bounds the wait, so a server held up by the other clients fails the test and doesn't hang it.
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

// A port already taken must come back as an error value. So must an address without a port, with a
// port that is not a number, or with one above 65535.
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
  // Stopping twice is allowed; the second call must return too.
  server->Stop();
  ::close(fd);
}

// Sends `request` (in pieces of `piece` bytes, `gap` apart) and reads until the server closes or
// `timeout` passes; what came back, and whether the server closed.
struct Exchanged {
  std::string reply;
  // Set by an orderly close and by a receive error such as a reset alike; stays false when the
  // timeout ended the reading.
  bool closed = false;
  // Counted from before the connect, so it includes the time spent sending.
  std::chrono::milliseconds after{0};
};
// The clock starts before the connect, but the timeout is checked only while reading. Sending ends
// when the request is out, when a send fails or, with a gap, when something has arrived.
Exchanged Exchange(int port, const std::string& request, std::chrono::milliseconds timeout,
                   size_t piece = 0, std::chrono::milliseconds gap = {}) {
  const auto start = std::chrono::steady_clock::now();
  int fd = Connect(port);
  Exchanged out;
  for (size_t at = 0; at < request.size();) {
    // A piece of 0 sends everything at once; otherwise 100 bytes in pieces of 64 go out as 64 and
    // 36.
    size_t n = piece == 0 ? request.size() - at : std::min(piece, request.size() - at);
    // A failed send ends the sending but not the exchange: the server may have refused the request
    // early, and its reply can still be waiting to be read.
    if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) <= 0) break;
    at += n;
    if (gap.count() > 0) {
      std::this_thread::sleep_for(gap);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // the server answered or closed meanwhile
    }
  }
  char buf[4096];
  while (std::chrono::steady_clock::now() - start < timeout) {
    pollfd p{fd, POLLIN, 0};
    // Waking every 50 ms lets the loop look at the timeout again even when the server stays
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.reply.append(buf, static_cast<size_t>(n));
  }
  out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  return out;
}

// Without a line end find gives npos and substr returns the whole reply, so an empty reply yields
// an empty status.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The address is overwritten whatever the caller set. The options come by value, so the caller's
// own copy does not change.
std::unique_ptr<Server> MustStartWith(ServerOptions options, std::vector<Check> checks = {}) {
  options.addr = "127.0.0.1:0";
  auto server = Server::Start(std::move(options), std::move(checks));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return std::move(*server);
}

TEST(OpsServer, RequestsOutsideTheLimitsAreRefusedAndClosed) {
  auto server = MustStart();
  std::string manyHeaders = "GET /healthz HTTP/1.1\r\n";
  // 65 lines of 8 or 9 bytes make 575 bytes, far less than the 9000-byte header further down, so
  // this case is about the number of lines and not their size.
  for (int i = 0; i < 65; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // expected body when not empty
  };
  // Absolute targets are served by their path: the host "probe" and the foreign port 8090 make no
  // difference, but the host must not be empty and the scheme must be http or https.
  const std::vector<Case> cases = {
      {"health", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"query ignored", "GET /healthz?verbose=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"bare line feeds", "GET /healthz HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", "ok\n"},
      {"head has no body", "HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"absolute form", "GET http://127.0.0.1:8090/healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"absolute form, scheme in capitals, query",
       "GET HTTPS://probe/healthz?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok\n"},
      {"absolute form without a path", "GET http://probe HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"absolute form without a host", "GET http:///healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"another scheme", "GET ftp://probe/healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"neither form", "GET healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"other method", "POST /healthz HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 405 Method Not Allowed", ""},
      {"other version", "GET /healthz HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"malformed line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"request line too long", "GET /" + std::string(4000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", ""},
      {"too many header lines", manyHeaders + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"header lines too large", "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    auto got = Exchange(server->Port(), c.request, std::chrono::seconds(5));
    EXPECT_EQ(StatusLine(got.reply), c.status) << c.name << "\n" << got.reply;
    // Successful replies end the connection as well, even for HTTP/1.1, where a client could
    // expect it to stay open.
    EXPECT_TRUE(got.closed) << c.name;
    auto bodyAt = got.reply.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << c.name;
    // An empty expected body means "not checked", as for the error replies. The HEAD case is told
    // apart by its name, since there the missing body is the very thing to prove.
    if (!c.body.empty() || std::string(c.name) == "head has no body") {
      EXPECT_EQ(got.reply.substr(bodyAt + 4), c.body) << c.name;
    }
  }
}

// Endless header bytes: the server stops reading at its limit, whatever the client goes on with.
TEST(OpsServer, EndlessHeadersEndAtTheLimit) {
  auto server = MustStart();
  struct Case {
    const char* name;
    std::string start, repeated;
  };
  const std::vector<Case> cases = {
      {"one endless line", "GET /healthz HTTP/1.1\r\nX-Big: ", std::string(8192, 'a')},
      {"endless short lines", "GET /healthz HTTP/1.1\r\n", "X-A: b\r\n"},
      {"endless request line", "GET /", std::string(8192, 'a')},
  };
  for (const Case& c : cases) {
    std::string request = c.start;
    while (request.size() < (4u << 20)) request += c.repeated;
    // At least 4 MiB go out in 64 KiB pieces with no gap. Once the server has closed, a send fails
    // and Exchange turns to reading.
    auto got = Exchange(server->Port(), request, std::chrono::seconds(5), 64 * 1024);
    // The reply must reach a client that was still sending. Closing a TCP socket with unread input
    // can reset the connection and lose the reply, so the server can't simply answer and close.
    EXPECT_TRUE(StatusLine(got.reply) == "HTTP/1.1 431 Request Header Fields Too Large" ||
                StatusLine(got.reply) == "HTTP/1.1 414 URI Too Long")
        << c.name << ": " << StatusLine(got.reply);
    EXPECT_TRUE(got.closed) << c.name;
  }
}

// The deadline covers the whole request: a client that sends a byte now and then is still dropped.
TEST(OpsServer, SlowClientsAreDroppedAtTheDeadlineAndOthersServed) {
  ServerOptions options;
  options.requestTimeout = std::chrono::milliseconds(500);
  options.maxPerAddress = options.maxConnections;  // every client here comes from one address
  auto server = MustStartWith(options);
  // The padding brings the request to 243 bytes, which at one byte every 50 ms takes far longer
  // than the 500 ms deadline.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  std::vector<int> idle;
  // These connections, the 8 slow ones and a probe must fit under the default maxConnections
  // together, or the probes would be refused for the cap.
  for (int i = 0; i < 200; ++i) idle.push_back(Connect(server->Port()));
  std::vector<std::thread> slow;
  // Sized before the threads start: each writes its own element, so no lock is needed, but growing
  // the vector meanwhile would move the elements away under them.
  std::vector<Exchanged> slowGot(8);
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&, i] {
      slowGot[i] = Exchange(server->Port(), request, std::chrono::seconds(10), 1, std::chrono::milliseconds(50));
    });
  }
  // Long enough for the slow clients to be under way, and short enough that the probes begin while
  // the 500 ms deadline still has time to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) {
    auto got = Exchange(server->Port(), "GET /healthz HTTP/1.1\r\n\r\n", std::chrono::seconds(5));
    EXPECT_EQ(StatusLine(got.reply), "HTTP/1.1 200 OK") << "probe " << i;
  }
  // The results may be read only after the join.
  for (auto& t : slow) t.join();
  for (const auto& got : slowGot) {
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(StatusLine(got.reply), "HTTP/1.1 408 Request Timeout");
    // Byte by byte, the request would take 12 s; the deadline ends it long before.
    EXPECT_LT(got.after, std::chrono::seconds(5));
  }
  for (int fd : idle) {
    char c;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    // Receiving 0 at once means that no byte came before the close: a client that sent nothing
    // gets no reply, while one that sent part of a request gets the 408 checked above.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "an idle connection is closed at the deadline";
    ::close(fd);
  }
}

TEST(OpsServer, TheConnectionOverTheCapIsClosedAtOnce) {
  ServerOptions options;
  options.maxConnections = 4;
  // Longer than the test should take, so a place becomes free by a client's close and not by the
  // deadline.
  options.requestTimeout = std::chrono::seconds(30);
  auto server = MustStartWith(options);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(server->Port()));
  auto over = Exchange(server->Port(), "GET /healthz HTTP/1.1\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(over.closed);
  // The refusal carries no status line, though the client did send a valid request.
  EXPECT_EQ(over.reply, "");
  EXPECT_LT(over.after, std::chrono::seconds(5));
  ::close(held.back());
  held.pop_back();
  std::string status;
  // The server learns of the closed connection some time after the close, so early attempts may
  // still be refused. The loop retries up to 100 times with 10 ms between attempts.
  for (int i = 0; i < 100 && status != "HTTP/1.1 200 OK"; ++i) {
    status = StatusLine(Exchange(server->Port(), "GET /healthz HTTP/1.1\r\n\r\n", std::chrono::seconds(5)).reply);
    if (status != "HTTP/1.1 200 OK") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << "a freed place is taken again";
  for (int fd : held) ::close(fd);
}

// One client address holds at most its share of the connections: the next one of it is closed at
// once, while another address is still served.
TEST(OpsServer, OneAddressHoldsOnlyItsShare) {
  ServerOptions options;
  // The total leaves room for five more after the three held below, so a refusal comes from the
  // share of the address and not from the overall cap.
  options.maxConnections = 8;
  options.maxPerAddress = 3;
  options.requestTimeout = std::chrono::seconds(30);
  auto server = MustStartWith(options);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(server->Port(), "127.0.0.1"));
  // True only if the server closed within 2 s without sending a byte. The poll comes first because
  // recv on an open, silent connection would block.
  auto over = [&](const char* source) {
    int fd = Connect(server->Port(), source);
    pollfd p{fd, POLLIN, 0};
    char c;
    bool closed = ::poll(&p, 1, 2000) > 0 && ::recv(fd, &c, 1, 0) == 0;
    ::close(fd);
    return closed;
  };
  EXPECT_TRUE(over("127.0.0.1")) << "a fourth connection of one address is closed at once";
  // Another address has room, and gets its answer.
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    int fd = Connect(server->Port(), source);
    const std::string req = "GET /healthz HTTP/1.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[512];
    // Ends at the server's close or after 2 s of silence.
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 2000) > 0;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << source;
  }
  // A freed place of the first address is its own again.
  ::close(held.back());
  held.pop_back();
  std::string status;
  for (int i = 0; i < 100 && status != "HTTP/1.1 200 OK"; ++i) {
    status = StatusLine(Exchange(server->Port(), "GET /healthz HTTP/1.1\r\n\r\n", std::chrono::seconds(5)).reply);
    if (status != "HTTP/1.1 200 OK") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  for (int fd : held) ::close(fd);
}

// A hung check is reported once past its deadline, and the others go on meanwhile.
TEST(OpsServer, AHungCheckDelaysNoOther) {
  std::atomic<bool> release{false}, redisOk{true};
  std::atomic<int> redisRuns{0};
  ServerOptions options;
  // The limit appears in the readiness text, so changing it means changing the bodies expected
  // below.
  options.checkTimeout = std::chrono::milliseconds(300);
  auto server = MustStartWith(options, {
      {.name = "mongodb",
       .run = [&](const Context&) -> Status {
         // Ignores its context, like a driver call stuck on a silent server.
         while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         return {};
       },
       .every = std::chrono::milliseconds(20)},
      {.name = "redis",
       .run = [&](const Context&) -> Status {
         ++redisRuns;
         if (redisOk) return {};
         return Fail("connection refused");
       },
       .every = std::chrono::milliseconds(20)},
  });
  httplib::Client c("127.0.0.1", server->Port());
  // Polls /readyz until the body is the wanted one, for up to 200 tries with 20 ms between them.
  // It returns the last body seen, so a failed expectation prints what the server really said.
  auto waitFor = [&](const std::string& body) {
    std::string last;
    for (int i = 0; i < 200; ++i) {
      auto r = c.Get("/readyz");
      if (r) last = r->body;
      if (last == body) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  };
  EXPECT_EQ(waitFor("mongodb: no answer within 300 ms\n"), "mongodb: no answer within 300 ms\n");
  redisOk = false;
  // The lines follow the order in which the checks were given. That the redis failure shows up at
  // all proves its runs went on beside the hung one.
  EXPECT_EQ(waitFor("mongodb: no answer within 300 ms\nredis: connection refused\n"),
            "mongodb: no answer within 300 ms\nredis: connection refused\n");
  redisOk = true;
  // Besides letting the check recover, this must happen before the server is destroyed, because
  // the destructor waits for a running check.
  release = true;
  // A late answer clears the report: the check counts as passed again once a run returns in time.
  EXPECT_EQ(waitFor("ready\n"), "ready\n");
}

// At stop no check starts again, a running one is cancelled, and no client holds the stop.
TEST(OpsServer, StopWaitsForNoClientAndNoCheck) {
  std::atomic<int> runs{0};
  std::atomic<bool> hang{false};
  auto server = MustStartWith({}, {
      {.name = "redis",
       .run = [&](const Context& ctx) -> Status {
         ++runs;
         // The sleep has to end when the context is cancelled.
         ctx.SleepFor(std::chrono::seconds(30));  // a ping that waits for its deadline
         return Fail("no answer");
       },
       .every = std::chrono::milliseconds(10)},
      {.name = "mongodb",
       .run = [&](const Context&) -> Status {
         // Past its deadline and deaf to the stop: only the destructor waits for it.
         while (hang) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         return {};
       },
       .every = std::chrono::milliseconds(10)},
  });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hang = true;
  // Five intervals of 10 ms give the mongodb check time to start a run that gets stuck on the
  // flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(Connect(server->Port()));
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      (void)Exchange(server->Port(), "GET /healthz HTTP/1.1\r\n\r\n", std::chrono::seconds(5), 1,
                     std::chrono::milliseconds(100));
    });
  }
  // By now the idle clients are connected and the slow ones are in the middle of their requests,
  // one byte every 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  server->SetStopping();
  server->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2)) << "Stop is bounded by about one second";
  // Taken after Stop has returned. The 100 ms that follow are ten intervals of the check, enough
  // for a further run to show if one were still scheduled.
  const int runsAtStop = runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs, runsAtStop) << "no check starts after the stop";
  // The threads use the server pointer, so they are joined before the reset below.
  for (auto& t : slow) t.join();
  for (int fd : idle) ::close(fd);
  // Must come before the reset: the destructor waits for the stuck check, which leaves its loop
  // only when this flag is false.
  hang = false;
  server.reset();
}

}  // namespace
}  // namespace rowlark::service::ops

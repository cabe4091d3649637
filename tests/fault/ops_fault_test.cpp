// The operators' endpoint of the built binary under hostile clients and hung peers. Each scenario
// runs the service with its endpoint against private MongoDB and Redis servers and the gateway and
// REST stand-ins, while jobs run and while the process stops, and checks its invariants once: the
// probes answer within their deadline, memory and descriptors stay bounded, every job is answered
// once, readiness names what it sees in time, and the stop stays within its bound. The figures
// behind each check are printed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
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
namespace fs = std::filesystem;
namespace json = rowlark::service::json;
namespace http = rowlark::support::http;

constexpr auto kProbeDeadline = 1s;  // what a liveness probe allows
constexpr int kDrainTimeout = 1;
constexpr auto kStopBound = std::chrono::seconds(kDrainTimeout + 5);
constexpr int kConnectionCap = 512;
// Each kind of hostile client comes from a loopback address of its own, the probes (a kubelet)
// from another.
constexpr const char* kAttackerAddress = "127.0.0.1";  // the idle connections
constexpr const char* kSlowAddress = "127.0.0.3";
constexpr const char* kStreamAddress = "127.0.0.4";
constexpr const char* kProbeAddress = "127.0.0.2";
// No socketTimeoutMS: a hung server is noticed by the check's own deadline, not the driver's.
constexpr const char* kMongoOptions = "connectTimeoutMS=1000&serverSelectionTimeoutMS=1500";

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int Connect(int port, const char* source = kAttackerAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed `fd` (or it broke); waits at most `ms`.
bool ClosedByServer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
         std::string_view(buf, n > 0 ? n : 0).starts_with("HTTP/1.1 408");
}

// The probe as a kubelet sends it: a new connection, one GET, a deadline for the answer.
struct ProbeResult {
  int status = 0;  // 0: no answer within the deadline
  Clock::duration took{};
};
// `target` is the path, or the whole URL (the absolute form).
ProbeResult Probe(int port, const std::string& target) {
  const auto start = Clock::now();
  ProbeResult out;
  int fd = Connect(port, kProbeAddress);
  if (fd < 0) return out;
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: probe\r\nUser-Agent: kube-probe\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  while (Clock::now() - start < kProbeDeadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.took = Clock::now() - start;
  if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 && out.took <= kProbeDeadline) {
    out.status = std::stoi(reply.substr(9, 3));
  }
  return out;
}

// The body of /readyz, empty when it did not answer.
std::string ReadyBody(int port) {
  int fd = Connect(port, kProbeAddress);
  if (fd < 0) return "";
  const std::string req = "GET /readyz HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Hostile clients on the ops port, kept up (reconnecting when dropped) until destroyed.
struct Attack {
  const char* name;
  int slow = 0;     // clients that send one request byte every 0.5 s
  int idle = 0;     // connections that send nothing
  int streams = 0;  // clients that stream endless 8 KB header lines
};

class Attackers {
 public:
  Attackers(int port, const Attack& a) : port_(port) {
    for (int i = 0; i < a.slow; ++i) threads_.emplace_back([this] { Slow(); });
    if (a.idle > 0) threads_.emplace_back([this, n = a.idle] { Idle(n); });
    for (int i = 0; i < a.streams; ++i) threads_.emplace_back([this] { Stream(); });
  }
  ~Attackers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // The longest a slow client stayed connected, in ms (0 when none was dropped yet).
  int64_t LongestSlowMs() const { return longestSlowMs_; }
  int64_t StreamedBytes() const { return streamed_; }

 private:
  void Slow() {
    const std::string req =
        "GET /healthz HTTP/1.1\r\nHost: slow\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";
    while (!stop_) {
      int fd = Connect(port_, kSlowAddress);
      if (fd < 0) continue;
      const auto start = Clock::now();
      bool closed = false;
      for (size_t i = 0; !stop_ && !closed; i = (i + 1) % req.size()) {
        if (::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1)
          closed = true;
        else
          closed = ClosedByServer(fd, 500);
      }
      if (closed) {
        int64_t stayed = Ms(Clock::now() - start);
        int64_t seen = longestSlowMs_;
        while (stayed > seen && !longestSlowMs_.compare_exchange_weak(seen, stayed)) {
        }
      }
      ::close(fd);
    }
  }
  void Idle(int n) {
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) fds.push_back({Connect(port_), POLLIN, 0});
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 100);
      for (auto& p : fds) {
        if (p.fd >= 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = Connect(port_);
        p.revents = 0;
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }
  void Stream() {
    const std::string line = "X-Line: " + std::string(8192, 'h') + "\r\n";
    while (!stop_) {
      int fd = Connect(port_, kStreamAddress);
      if (fd < 0) continue;
      timeval tv{0, 200 * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      const std::string start = "GET /healthz HTTP/1.1\r\n";
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      while (!stop_) {
        ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n > 0) streamed_ += n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (n <= 0 && ClosedByServer(fd, 0)) break;
      }
      ::close(fd);
    }
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longestSlowMs_{0};
  std::atomic<int64_t> streamed_{0};
  std::vector<std::thread> threads_;
};

class OpsFaultTest : public ::testing::Test {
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
    rest_.SetHandler([](const http::RecordedRequest&) {
      std::this_thread::sleep_for(300ms);
      return http::Reply(200, R"([{"id":"r1"}])");
    });
    ASSERT_TRUE(gateway_.Start().has_value());
  }
  void TearDown() override {
    if (service_ && !exited_) {
      service_->Signal(SIGKILL);
      (void)service_->Wait(10s);
    }
    if (HasFailure() && service_) {
      const std::string err = service_->Stderr();
      std::cerr << "rowlark's standard error (end):\n"
                << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    }
    gateway_.Stop();
  }

  void StartService() {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 4, Output: stderr}\n"
      << "Mongo: {Addr: '" << mongo_->Uri(kMongoOptions) << "', HeartbeatInterval: 1}\n"
      << "Redis: {Addrs: '" << redis_->Addr() << "'}\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << Env("ROWLARK_MQTT_PORT")
      << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 30}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address() << "', UsePlaintextConnection: true}\n"
      << "Ops: {Addr: '127.0.0.1:" << opsPort_ << "', DrainTimeout: " << kDrainTimeout << "}\n";
    startedAt_ = Clock::now();
    service_ = std::make_unique<Process>(
        Process::BinaryPath("rowlark"),
        std::vector<std::string>{"-c", dir_.Write("config.yaml", c.str())});
  }

  // Polls /readyz until `pred(body)` holds; how long that took, or nullopt after `timeout`.
  template <typename Pred>
  std::optional<Clock::duration> ReadyzUntil(Pred pred, Clock::duration timeout,
                                             std::string* last = nullptr) {
    const auto start = Clock::now();
    std::string body;
    while (Clock::now() - start < timeout) {
      body = ReadyBody(opsPort_);
      if (pred(body)) return Clock::now() - start;
      std::this_thread::sleep_for(50ms);
    }
    if (last) *last = body;
    return std::nullopt;
  }

  int64_t AddJob(const std::string& id) {
    JobSpec job;
    job.customHeaders = *json::Marshal(json::Value{
        {"config", *json::Marshal(json::Value{{"table", {{"id", id}, {"name", "ok"}}}})}});
    job.variables = R"({"#project":"p1"})";
    job.retries = 1;  // a failure is final, so every job is handed out once
    job.elementId = "find";
    return gateway_.AddJob(job);
  }

  // SIGTERM; how long the process took to exit with status 0 (nullopt: not within the bound).
  std::optional<Clock::duration> StopService() {
    const auto sent = Clock::now();
    service_->Signal(SIGTERM);
    auto status = service_->Wait(kStopBound + 5s);
    exited_ = status.has_value();
    EXPECT_EQ(status, std::optional<int>(0));
    return Clock::now() - sent;
  }

  // Every job got exactly one answer the gateway took: completed, or failed (handed back).
  void ExpectAnsweredOnce(const std::vector<int64_t>& keys) {
    std::map<int64_t, int> accepted;
    std::map<int64_t, std::string> seen;
    for (const auto& a : gateway_.Answers()) {
      if (a.status == grpc::StatusCode::OK) ++accepted[a.jobKey];
      seen[a.jobKey] += a.rpc + " " + a.errorMessage + "; ";
    }
    for (int64_t key : keys) EXPECT_EQ(accepted[key], 1) << "job " << key << ": " << seen[key];
  }

  static MongoServer* mongo_;
  static RedisServer* redis_;
  rowlark::testing::TempDir dir_{"rowlark-ops-fault-"};
  GatewayDouble gateway_;
  http::HttpDouble rest_;
  int opsPort_ = FreePort();
  std::unique_ptr<Process> service_;
  bool exited_ = false;
  Clock::time_point startedAt_;
};

MongoServer* OpsFaultTest::mongo_ = nullptr;
RedisServer* OpsFaultTest::redis_ = nullptr;

TEST_F(OpsFaultTest, HostileClientsWhileJobsRunAndWhileItStops) {
  const std::vector<Attack> attacks = {
      {.name = "slow headers", .slow = 8},
      {.name = "idle connections", .idle = 400},
      {.name = "endless header lines", .streams = 2},
      {.name = "all at once", .slow = 8, .idle = 300, .streams = 2},
  };
  int round = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    if (round++ > 0) {
      opsPort_ = FreePort();
      exited_ = false;
    }
    StartService();
    ASSERT_TRUE(ReadyzUntil([](const std::string& b) { return b == "ready\n"; }, 20s))
        << attack.name;
    const pid_t pid = service_->pid();
    const long rss0 = RssKb(pid), fds0 = Descriptors(pid);

    std::vector<int64_t> keys;
    long rssMax = rss0, fdsMax = fds0;
    int probes = 0, missed = 0;
    Clock::duration slowest{};
    std::optional<Clock::duration> stopTook;
    int64_t longestSlow = 0, streamed = 0;
    {
      Attackers attackers(opsPort_, attack);
      for (int i = 0; i < 8; ++i) keys.push_back(AddJob(fmt::format("h{}x{}", round, i)));
      for (auto until = Clock::now() + 4s; Clock::now() < until;) {
        auto p = Probe(opsPort_, "/healthz");
        ++probes;
        missed += p.status != 200;
        slowest = std::max(slowest, p.took);
        rssMax = std::max(rssMax, RssKb(pid));
        fdsMax = std::max(fdsMax, Descriptors(pid));
        std::this_thread::sleep_for(100ms);
      }
      // The stop, with jobs in hand and the clients still at it.
      for (int i = 8; i < 16; ++i) keys.push_back(AddJob(fmt::format("h{}x{}", round, i)));
      std::this_thread::sleep_for(200ms);
      stopTook = StopService();
      longestSlow = attackers.LongestSlowMs();
      streamed = attackers.StreamedBytes();
    }
    std::cout << attack.name << ": probes " << probes - missed << "/" << probes
              << " answered, slowest " << Ms(slowest) << " ms; RSS " << rss0 / 1024 << " -> max "
              << rssMax / 1024 << " MB; descriptors " << fds0 << " -> max " << fdsMax
              << "; slow client stayed at most " << longestSlow << " ms; streamed "
              << streamed / (1 << 20) << " MB; stop took " << Ms(*stopTook) << " ms\n";
    EXPECT_EQ(missed, 0) << "probes that got no answer within " << Ms(kProbeDeadline) << " ms";
    EXPECT_LT(rssMax - rss0, 64 * 1024) << "RSS grew by " << (rssMax - rss0) / 1024 << " MB";
    EXPECT_LE(fdsMax - fds0, kConnectionCap + 16);
    if (attack.slow > 0) {
      EXPECT_GT(longestSlow, 0) << "slow clients are dropped";
      EXPECT_LT(longestSlow, 3000) << "a slow client outlived the request deadline";
    }
    EXPECT_LE(*stopTook, kStopBound);
    ExpectAnsweredOnce(keys);
    if (HasFailure()) break;
  }
}

// One address opens 600 connections that send nothing and reopens each as it is closed: it holds
// its own share of the connections only, and the probes of another address are all answered in
// time, in the origin form and in the absolute form alike.
TEST_F(OpsFaultTest, OneAddressCannotStarveTheProbes) {
  StartService();
  ASSERT_TRUE(ReadyzUntil([](const std::string& b) { return b == "ready\n"; }, 20s));
  const pid_t pid = service_->pid();
  const long fds0 = Descriptors(pid);
  const std::string absolute = fmt::format("http://127.0.0.1:{}/healthz", opsPort_);
  int probes = 0, missed = 0;
  long fdsMax = fds0;
  Clock::duration slowest{};
  {
    Attackers attackers(opsPort_, {.name = "one address, 600 idle", .idle = 600});
    std::this_thread::sleep_for(500ms);
    for (auto until = Clock::now() + 6s; Clock::now() < until;) {
      for (const std::string& target : {std::string("/healthz"), absolute}) {
        auto p = Probe(opsPort_, target);
        ++probes;
        missed += p.status != 200;
        slowest = std::max(slowest, p.took);
      }
      fdsMax = std::max(fdsMax, Descriptors(pid));
      std::this_thread::sleep_for(100ms);
    }
  }
  std::cout << "one address with 600 idle connections: probes " << probes - missed << "/" << probes
            << " answered, slowest " << Ms(slowest) << " ms; descriptors " << fds0 << " -> max "
            << fdsMax << "\n";
  EXPECT_EQ(missed, 0) << "probes that got no answer within " << Ms(kProbeDeadline) << " ms";
  // Its share, not the whole cap (the probes' own and the service's other descriptors aside).
  EXPECT_LE(fdsMax - fds0, kConnectionCap / 4);
  ASSERT_TRUE(StopService());
}

// Readiness is there from the first answer of the gateway, not after the first long poll ends.
TEST_F(OpsFaultTest, ReadyAtStart) {
  StartService();
  auto ready = ReadyzUntil([](const std::string& b) { return b == "ready\n"; }, 20s);
  ASSERT_TRUE(ready);
  const auto sinceStart = Clock::now() - startedAt_;
  std::cout << "/readyz ready " << Ms(sinceStart) << " ms after the process started\n";
  // The first long poll lasts 10 s; readiness must not wait for it.
  EXPECT_LT(sinceStart, 8s);
  ASSERT_TRUE(StopService());
}

// One peer stops answering: readiness names it within its check's period and deadline, the other
// checks go on, readiness comes back once it answers again, and a stop meanwhile stays bounded.
TEST_F(OpsFaultTest, OnePeerHung) {
  struct Case {
    const char* name;
    std::function<void()> pause, resume;
  };
  const std::vector<Case> cases = {
      {"mongodb", [] { mongo_->Hang(); }, [] { mongo_->Resume(); }},
      {"redis", [] { redis_->Hang(); }, [] { redis_->Resume(); }},
  };
  // The store checks run every 5 s with a 2 s deadline.
  constexpr auto kNoticeBound = 5s + 2s + 3s;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (round++ > 0) {
      opsPort_ = FreePort();
      exited_ = false;
    }
    StartService();
    ASSERT_TRUE(ReadyzUntil([](const std::string& b) { return b == "ready\n"; }, 20s));
    const std::string line = std::string(c.name) + ": ";
    c.pause();
    std::string last;
    auto noticed = ReadyzUntil([&](const std::string& b) { return b.starts_with(line); },
                               kNoticeBound + 5s, &last);
    // While it hangs the other checks still run: take the gateway away too and see it named.
    gateway_.Stop();
    auto gatewayNoticed = ReadyzUntil(
        [](const std::string& b) { return b.find("gateway: ") != std::string::npos; }, 15s, &last);
    ASSERT_TRUE(gateway_.Start().has_value());
    auto gatewayBack = ReadyzUntil(
        [](const std::string& b) { return b.find("gateway: ") == std::string::npos; }, 20s, &last);
    c.resume();
    auto back =
        ReadyzUntil([](const std::string& b) { return b == "ready\n"; }, kNoticeBound + 5s, &last);

    // The stop with the peer hung again.
    c.pause();
    std::this_thread::sleep_for(3s);  // a check is in flight or about to be
    auto stopTook = StopService();
    c.resume();

    std::cout << c.name << " hung: named by /readyz after " << (noticed ? Ms(*noticed) : -1)
              << " ms; gateway gone named after " << (gatewayNoticed ? Ms(*gatewayNoticed) : -1)
              << " ms, back after " << (gatewayBack ? Ms(*gatewayBack) : -1) << " ms; ready again "
              << (back ? Ms(*back) : -1) << " ms after it answered; stop with it hung took "
              << (stopTook ? Ms(*stopTook) : -1) << " ms\n";
    EXPECT_TRUE(noticed && *noticed <= kNoticeBound) << last;
    EXPECT_TRUE(gatewayNoticed) << last;
    EXPECT_TRUE(gatewayBack) << last;
    EXPECT_TRUE(back && *back <= kNoticeBound) << last;
    EXPECT_TRUE(stopTook && *stopTook <= kStopBound);
    if (HasFailure()) break;
  }
}

}  // namespace

// The built binary under a service manager's eyes: the notifications it sends to NOTIFY_SOCKET
// (READY=1 once the worker polls, STATUS= with the jobs in hand, WATCHDOG=1 while the poller makes
// progress, STOPPING=1 at the stop), read from a datagram socket the test listens on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "gateway_double.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
#include "support/env/token.h"
#include "support/http/http_double.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rowlark::testing::Process;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

// The service manager's end of the protocol: a datagram socket that keeps every message with the
// time it came.
class NotifySocket {
 public:
  struct Message {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval slice{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

  bool bound() const { return bound_; }
  std::string path() const { return path_.string(); }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The first message holding `needle` that came after `after`.
  std::optional<Message> WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                                 Clock::time_point after = {}) const {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_) {
        if (m.at > after && m.text.find(needle) != std::string::npos) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Messages holding `needle` within [from, to).
  std::vector<Message> Within(const std::string& needle, Clock::time_point from, Clock::time_point to) const {
    std::vector<Message> out;
    for (const auto& m : Messages()) {
      if (m.at >= from && m.at < to && m.text.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& m : Messages()) out += "[" + m.text + "]\n";
    return out;
  }

 private:
  void Read() {
    char buf[4096];
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mu_);
        messages_.push_back({Clock::now(), std::string(buf, static_cast<size_t>(n))});
      }
      cv_.notify_all();
    }
  }

  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Message> messages_;
  std::thread reader_;
};

// One thread of a child process held still while the others run on, as a thread blocked forever
// would be: ptrace's seize and interrupt. Released by the destructor.
class FrozenThread {
 public:
  explicit FrozenThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) return;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) return;
    int status = 0;
    frozen_ = ::waitpid(tid_, &status, __WALL) == tid_;
  }
  ~FrozenThread() { ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr); }
  bool frozen() const { return frozen_; }

 private:
  pid_t tid_;
  bool frozen_ = false;
};

// The thread of `pid` named `name`, or 0.
pid_t ThreadNamed(pid_t pid, const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

// The longest time between two of `messages`, the bounds of the window counting as ends.
Clock::duration LongestGap(const std::vector<NotifySocket::Message>& messages, Clock::time_point from,
                           Clock::time_point to) {
  Clock::duration longest{0};
  Clock::time_point last = from;
  for (const auto& m : messages) {
    longest = std::max(longest, m.at - last);
    last = m.at;
  }
  return std::max(longest, to - last);
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start().has_value());
    project_ = "notify" + std::to_string(::getpid());
    ASSERT_TRUE(rowlark::testing::StoreToken(Env("ROWLARK_REDIS_ADDR"), project_));
    ASSERT_TRUE(notify_.bound()) << notify_.path();
  }
  void TearDown() override {
    Release();
    gateway_.Stop();
  }

  std::string Config(const std::string& gatewayAddress) {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: 5, Output: file, OutputFile: '" << (dir_.path() / "rowlark.log").string() << "'}\n"
      << "Mongo: {Addr: '" << Env("ROWLARK_MONGO_URI") << "', HeartbeatInterval: 10}\n"
      << "Redis: {Addrs: '" << Env("ROWLARK_REDIS_ADDR") << "'}\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << Env("ROWLARK_MQTT_PORT") << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 60}\n"
      << "Zeebe: {GatewayAddress: '" << gatewayAddress << "', UsePlaintextConnection: true}\n"
      << "Ops: {DrainTimeout: 1}\n";
    return dir_.Write("config.yaml", c.str());
  }
  std::string Log() const {
    std::ifstream in(dir_.path() / "rowlark.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str() + "\nnotifications:\n" + notify_.Dump();
  }

  // rowlark as systemd starts a Type=notify unit with WatchdogSec=1s: WATCHDOG_PID is its own pid
  // (the shell hands its pid on with exec).
  std::unique_ptr<Process> Start(const std::string& gatewayAddress) {
    return std::make_unique<Process>(
        "/bin/sh",
        std::vector<std::string>{"-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\"", Process::BinaryPath("rowlark"),
                                 "-c", Config(gatewayAddress)},
        std::vector<std::string>{"NOTIFY_SOCKET=" + notify_.path(), "WATCHDOG_USEC=1000000"});
  }

  void AddJob() {
    JobSpec job;
    job.customHeaders =
        *json::Marshal(json::Value{{"config", R"({"table":{"id":"none","name":"sheet"},"selectOne":true})"}});
    job.variables = *json::Marshal(json::Value{{"#project", project_}});
    job.elementId = "find";
    gateway_.AddJob(job);
  }

  // The REST double holds every request until Release.
  void HoldRequests() {
    auto held = held_;
    rest_.SetHandler([held](const rowlark::support::http::RecordedRequest&) {
      std::unique_lock lock(held->mu);
      held->cv.wait_for(lock, 30s, [&] { return held->released; });
      return rowlark::support::http::Reply(200, R"([{"id":"r1"}])");
    });
  }
  void Release() {
    {
      std::lock_guard lock(held_->mu);
      held_->released = true;
    }
    held_->cv.notify_all();
  }

  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  rowlark::testing::TempDir dir_{"rowlark-notify-"};
  NotifySocket notify_{dir_.path() / "notify.sock"};
  GatewayDouble gateway_;
  rowlark::support::http::HttpDouble rest_;
  std::string project_;
};

TEST_F(NotifyTest, ReadyStatusWatchdogAndStopping) {
  HoldRequests();
  auto p = Start(gateway_.Address());
  auto ready = notify_.WaitFor("READY=1", 30s);
  ASSERT_TRUE(ready) << Log();
  EXPECT_NE(ready->text.find("STATUS=serving: 0 job(s) in hand"), std::string::npos) << ready->text;
  // Before it, no watchdog: the manager starts watching once the unit is ready.
  for (const auto& m : notify_.Messages()) {
    if (m.at < ready->at) {
      EXPECT_EQ(m.text.find("WATCHDOG=1"), std::string::npos) << m.text;
    }
  }
  // Ready means polling: a job added now is taken without a restart of anything.
  AddJob();
  ASSERT_TRUE(notify_.WaitFor("STATUS=serving: 1 job(s) in hand (1 running, 0 queued)", 20s)) << Log();

  // Fed at least twice a second (half the interval) while it serves and long-polls.
  const auto from = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto to = Clock::now();
  auto pings = notify_.Within("WATCHDOG=1", from, to);
  EXPECT_GE(pings.size(), 5u) << Log();
  EXPECT_LE(LongestGap(pings, from, to), 800ms) << Log();

  const auto stopAt = Clock::now();
  p->Signal(SIGTERM);
  auto stopping = notify_.WaitFor("STOPPING=1", 10s, stopAt);
  ASSERT_TRUE(stopping) << Log();
  EXPECT_NE(stopping->text.find("STATUS=stopping: draining 1 job(s) in hand"), std::string::npos)
      << stopping->text;
  Release();
  EXPECT_EQ(p->Wait(20s), 0) << Log();
}

// The watchdog follows the poller's own progress: waiting for room (every job slot taken) and a
// long poll on a gateway that never answers are progress within their bounds; a poller thread
// held still is not, and the feeding stops until it moves again.
TEST_F(NotifyTest, WatchdogStopsWhileThePollerIsStuck) {
  HoldRequests();
  // Four jobs run (held by the REST service), sixteen wait: the poller has no room and loops.
  // They are all there before the first poll, which takes them at once: jobs added one by one
  // during a long poll may come in two batches, and the worker asks again only once jobs finish.
  for (int i = 0; i < 20; ++i) AddJob();
  auto p = Start(gateway_.Address());
  ASSERT_TRUE(notify_.WaitFor("READY=1", 30s)) << Log();
  ASSERT_TRUE(notify_.WaitFor("STATUS=serving: 20 job(s) in hand (4 running, 16 queued)", 20s)) << Log();
  auto from = Clock::now();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(LongestGap(notify_.Within("WATCHDOG=1", from, Clock::now()), from, Clock::now()), 800ms) << Log();

  const pid_t poller = ThreadNamed(p->pid(), "rowlark-poller");
  ASSERT_NE(poller, 0) << "no thread named rowlark-poller";
  {
    FrozenThread frozen(poller);
    ASSERT_TRUE(frozen.frozen()) << "cannot hold the poller thread: " << std::strerror(errno);
    const auto heldAt = Clock::now();
    ASSERT_TRUE(notify_.WaitFor("STATUS=the job poller is stuck", 10s, heldAt)) << Log();
    from = Clock::now();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(notify_.Within("WATCHDOG=1", from, Clock::now()).empty()) << Log();
  }
  // Moving again, it is fed again.
  const auto releasedAt = Clock::now();
  EXPECT_TRUE(notify_.WaitFor("WATCHDOG=1", 3s, releasedAt)) << Log();
  EXPECT_TRUE(notify_.WaitFor("STATUS=serving: 20 job(s) in hand", 3s, releasedAt)) << Log();

  p->Signal(SIGTERM);
  ASSERT_TRUE(notify_.WaitFor("STOPPING=1", 10s, releasedAt)) << Log();
  Release();
  EXPECT_EQ(p->Wait(20s), 0) << Log();
}

TEST_F(NotifyTest, ALongPollOnASilentGatewayKeepsTheWatchdogFed) {
  // Takes the connection and never says a word: the poller waits for the connection, then for
  // its request, each within its own bound.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  auto p = Start("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto ready = notify_.WaitFor("READY=1", 30s);
  ASSERT_TRUE(ready) << Log();
  const auto from = Clock::now();
  std::this_thread::sleep_for(8s);
  const auto to = Clock::now();
  EXPECT_LE(LongestGap(notify_.Within("WATCHDOG=1", from, to), from, to), 800ms) << Log();
  EXPECT_TRUE(notify_.Within("stuck", ready->at, to).empty()) << Log();
  p->Signal(SIGTERM);
  EXPECT_TRUE(notify_.WaitFor("STOPPING=1", 10s, to)) << Log();
  EXPECT_EQ(p->Wait(20s), 0) << Log();
  ::close(silent);
}

}  // namespace

// Addresses of the test servers, admin commands sent straight to one node, and a redis-server of
// a test's own. Servers come from scripts/test-servers; a missing address fails the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/stores/redisdb/pool.h"
#include "support/env/env.h"

namespace rowlark::service::stores::redisdb::testing {

inline std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name, "redis"); }

inline std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size() && !s.empty()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A key no other test (or earlier run) uses.
inline std::string UniqueKey(std::string_view name) {
  static std::atomic<int> counter{0};
  return fmt::format("rowlark-test:{}:{}:{}", getpid(), counter++, name);
}

// One command on a new connection to `addr`, failing the test when the connection does.
inline Reply Admin(const std::string& addr, Args args, const std::string& password = "") {
  ConnOptions options;
  options.password = password;
  auto conn = Conn::Dial(Context::Background(), addr, options);
  if (!conn) {
    ADD_FAILURE() << "connect " << addr << ": " << conn.error().Message();
    return Reply::Err("no connection");
  }
  auto reply = (*conn)->RoundTrip(Context::Background(), args);
  if (!reply) {
    ADD_FAILURE() << args[0] << " on " << addr << ": " << reply.error().Message();
    return Reply::Err("no reply");
  }
  return *reply;
}

using rowlark::testing::FreePort;

// A redis-server child process on a fixed port; Kill ends it at once, Start brings it back.
class OwnServer {
 public:
  explicit OwnServer(int port) : port_(port), bin_(Env("ROWLARK_REDIS_SERVER_BIN")) {}
  ~OwnServer() { Kill(); }

  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }

  bool Start() {
    if (bin_.empty()) return false;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      std::string port = std::to_string(port_);
      execl(bin_.c_str(), bin_.c_str(), "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "",
            "--appendonly", "no", "--enable-debug-command", "yes", "--loglevel", "warning",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      auto conn = Conn::Dial(Context::Background(), addr(), ConnOptions{});
      if (conn) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "redis-server did not start on " << addr();
    return false;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::string bin_;
  pid_t pid_ = -1;
};

}  // namespace rowlark::service::stores::redisdb::testing

// The process-level case: a program connected to a broker that goes away ends with status 1
// after exactly one fatal line. The test runs a mosquitto of its own, on a free port, and stops it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

// Starts a private mosquitto and a probe process, stops the broker under the live connection, and
// judges the probe by its wait status and its standard error. Spawn launches both children,
// Accepts polls the broker's port, ReadUntil waits for the probe's greeting, and WaitExit bounds
// the wait for its end. The order matters: the broker must listen before the probe starts, the
// greeting must be seen before the broker is stopped, and the probe must be gone before its log is
// read to the end.
extern char** environ;

#include "support/env/env.h"

namespace {

using namespace std::chrono_literals;

using rowlark::testing::FreePort;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts `argv` with its standard output and error going to the given descriptors (-1: /dev/null).
pid_t Spawn(std::vector<std::string> args, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers borrow from `args`, which is taken by value and so outlives the spawn call; the
  // list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The `p` variant searches PATH, so the bare name "mosquitto" is enough. Failure comes back as
  // an error number in `rc`, not through errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `timeout` for the child; returns its wait status or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG makes this return 0 while the child runs. A match also reaps the child, so the pid
    // must not be waited for again.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// Blocks until no process holds the write end any more, so the caller must have closed its own
// copy and the child must have ended.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// Reads from `fd` until `want` shows up or the time is over.
bool ReadUntil(int fd, const std::string& want, std::chrono::milliseconds timeout, std::string& seen) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Searches all the text gathered so far, so a word split over two reads is still found.
  while (seen.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, n);
  }
  return true;
}

TEST(MQTTConnectionLost, ProcessEndsWithStatusOneAfterOneFatalLine) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/rowlark-mqtt-lost-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  ::chmod(dir.c_str(), 0755);
  const int port = FreePort();
  {
    // The inner scope closes the file, which flushes it before the broker reads it.
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "persistence false\nlog_dest none\nlistener " << port << " 127.0.0.1\nallow_anonymous true\n";
  }
  pid_t broker = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, -1, -1);
  ASSERT_GT(broker, 0) << "cannot start mosquitto (is it installed?)";
  for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(Accepts(port)) << "mosquitto did not listen on " << port;

  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  pid_t probe = Spawn({MQTT_LOST_PROBE, "127.0.0.1", std::to_string(port)}, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_GT(probe, 0);
  std::string seen;
  bool connected = ReadUntil(out[0], "connected", 30s, seen);
  if (!connected) {
    ::kill(probe, SIGKILL);
    ::kill(broker, SIGKILL);
    ::waitpid(probe, nullptr, 0);
    ::waitpid(broker, nullptr, 0);
    FAIL() << "probe did not connect: " << seen << ReadAll(err[0]);
  }

  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  // The probe sleeps for a minute, so one that ignores the loss shows up here as -1 after 30
  // seconds and never gets to its status 3.
  int status = WaitExit(probe, 30s);
  if (status == -1) {
    ::kill(probe, SIGKILL);
    ::waitpid(probe, nullptr, 0);
  }
  std::string log = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  std::remove((dir + "/mosquitto.conf").c_str());
  ::rmdir(dir.c_str());

  // The checks come after the clean-up because a failed ASSERT returns from the test at once.
  ASSERT_NE(status, -1) << "the probe kept running after the broker stopped; log:\n" << log;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; log:\n" << log;
  EXPECT_EQ(WEXITSTATUS(status), 1) << log;
  size_t lines = 0;
  for (size_t at = log.find("MQTT Lost错误: "); at != std::string::npos;
       at = log.find("MQTT Lost错误: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

}  // namespace

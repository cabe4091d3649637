/*
 * Starts a child with fork and execv and follows it by polling. The child's output goes to two
 * temporary files, which are read afresh for each look, so there is no pipe that could fill up and
 * stall the child. Wait reaps the child and keeps its status; the destructor uses that to tell
 * whether there is still a process to kill, then removes the files.
 */
#include "support/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/env/time_scale.h"

namespace rowlark::testing {
namespace {

// A file that cannot be opened reads as empty, as when a caller looks before the child has created
// it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempPath(const char* what) {
  // Tells apart the files of one test process, as the pid does between processes: the first child
  // of process 812 gets "812-0.out" and "812-1.err".
  static std::atomic<int> counter{0};
  return "/tmp/rowlark-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + what;
}

}  // namespace

Process::Process(std::string program, std::vector<std::string> args, std::vector<std::string> env)
    : out_path_(TempPath("out")), err_path_(TempPath("err")) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The signal mask survives exec too: a SIGTERM blocked in the test would stay pending in the
    // child instead of ending it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions survive exec, and the test's HTTP double ignores SIGPIPE: the child
    // starts with the defaults a launcher gives it.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(sig, SIG_DFL);
    // The MongoDB driver keeps counters in a shared-memory segment named after the pid, which a
    // killed child leaves behind; a later child given that pid would print a driver warning on
    // the standard error the tests read. Nothing reads the counters.
    static char no_shared_counters[] = "MONGOC_DISABLE_SHM=1";
    ::putenv(no_shared_counters);
    // putenv keeps the pointer, not a copy, so the strings must live until execv. An entry here
    // replaces an earlier one of the same name, including the one set above.
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout, bool stderr_stream) const {
  auto until = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    // The whole capture is searched each time, so text written before the call counts and a needle
    // split over two writes is still found.
    if ((stderr_stream ? Stderr() : Stdout()).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

std::string Process::BinaryPath(const std::string& name) {
  const char* dir = std::getenv("ROWLARK_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("ROWLARK_BINARY_DIR is not set (run the test through ctest)");
  return std::string(dir) + "/" + name;
}

}  // namespace rowlark::testing

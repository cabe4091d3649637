// Runs a program as a child process for black-box tests: arguments, extra environment, standard
// output and error captured to files, signals, and a bounded wait. Not thread-safe per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rowlark::testing {

class Process {
 public:
  Process(std::string program, std::vector<std::string> args, std::vector<std::string> env = {});
  ~Process();  // kills the child if it still runs

  void Signal(int sig) const;
  // The exit status, or nullopt when the child did not end within `timeout` (it is then left running).
  // Both waits stretch `timeout` by ROWLARK_TIME_SCALE (support/env/time_scale.h).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Polls the captured output until `needle` shows up or `timeout` passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout, bool stderr_stream = true) const;
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

  // The built binary under test: $ROWLARK_BINARY_DIR/<name>.
  static std::string BinaryPath(const std::string& name);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

}  // namespace rowlark::testing

// The coloured form is chosen for a terminal on standard error even when Log.Output is empty.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Runs the probe with standard error on a terminal (a pseudo-terminal) or on a pipe.
std::string RunProbe(bool terminal) {
  const char* probe = std::getenv("ROWLARK_LOGGER_PROBE");
  if (probe == nullptr) {
    ADD_FAILURE() << "ROWLARK_LOGGER_PROBE is not set";
    return "";
  }
  int reader = -1, writer = -1;
  if (terminal) {
    if (openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return "";
    }
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "";
    reader = fds[0];
    writer = fds[1];
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(writer, STDERR_FILENO);
    close(reader);
    close(writer);
    execl(probe, probe, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(writer);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(reader);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

TEST(LoggerTerminal, EmptyOutputStillChecksForATerminal) {
  const std::string tty = RunProbe(true);
  EXPECT_NE(tty.find("\x1b[31m"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("level=error"), std::string::npos) << tty;
  const std::string piped = RunProbe(false);
  EXPECT_NE(piped.find("level=error msg=probe"), std::string::npos) << piped;
  EXPECT_EQ(piped.find("\x1b["), std::string::npos) << piped;
}

}  // namespace

// rowlark: the worksheet record query worker.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "app/app/app.h"
#include "app/app/cli.h"
#include "service/logger/logger.h"

int main(int argc, char** argv) {
  // A peer that closes its end must make the write fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Debian's absl is built to record the order of every lock gRPC takes, a debugging aid that
  // costs each lock a graph lookup (about 1 % of a job's CPU) and can abort the process on an
  // order it dislikes. Set before any lock is taken.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  namespace app = rowlark::app;
  namespace logger = rowlark::service::logger;

  logger::SetVersion(app::VERSION);
  const auto root = logger::WithTagContext(rowlark::service::Context::Background(), "__main__");

  app::CommandLine cli;
  cli.version = app::VERSION;
  cli.action = [&](const std::string& conf) {
    return app::Run(root, {app::SetConfigFile(conf), app::SetVersion(app::VERSION)});
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = cli.Run(args, std::cout); !status) {
    std::cout.flush();
    logger::WithContext(root).Error(status.error().Message());
  }
  return 0;
}

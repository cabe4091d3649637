#include "app/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app/injector.h"
#include "app/config/config.h"
#include "service/init/logger/logger.h"
#include "service/logger/logger.h"

namespace rowlark::app {
namespace {

namespace logger = service::logger;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

// A queue holding one pending signal; a signal that arrives while one is pending is dropped.
class SignalQueue {
 public:
  SignalQueue() {
    sigemptyset(&set_);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set_, s);
    // Blocked here, before any other thread exists, so every thread inherits the mask and only
    // the watcher below takes these signals.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        std::lock_guard lock(mu_);
        if (!pending_) {
          pending_ = sig;
          cv_.notify_one();
        }
      }
    }).detach();
  }

  int Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ != 0; });
    int sig = pending_;
    pending_ = 0;
    return sig;
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<service::Cleanup> InitLogger() { return service::init::logger::NewLogger(config::C.Log); }

Result<service::Cleanup> Init(const service::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                 static_cast<long>(::getpid()));

  auto logger_cleanup = InitLogger();
  if (!logger_cleanup) return std::unexpected(logger_cleanup.error());

  auto injector = BuildInjector();
  if (!injector) return std::unexpected(injector.error());

  if (auto opened = injector->component.QueryExtBll->JobHandler(); !opened) {
    injector->cleanup();
    return std::unexpected(opened.error());
  }

  return service::Cleanup([ctx, components = injector->cleanup, log_cleanup = *logger_cleanup] {
    components();
    logger::WithContext(ctx).Infof("服务退出");
    log_cleanup();
  });
}

Status Run(const service::Context& ctx, const std::vector<Option>& opts) {
  SignalQueue signals;
  auto cleanup = Init(ctx, opts);
  if (!cleanup) return std::unexpected(cleanup.error());

  for (;;) {
    int sig = signals.Next();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  (*cleanup)();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Component threads may still be winding down: skip static destructors.
  std::_Exit(0);
}

}  // namespace rowlark::app

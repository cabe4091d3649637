#include "app/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app/injector.h"
#include "app/app/operate.h"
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

  // The next signal, or 0 when none came within `wait`.
  int NextFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return pending_ != 0; })) return 0;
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

namespace {

struct Started {
  service::Cleanup cleanup;
  std::shared_ptr<service::init::zeebe::Client> gateway;
  std::unique_ptr<service::ops::Server> ops;
};

Result<Started> Start(const service::Context& ctx, const std::vector<Option>& opts) {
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
  const auto& model = *injector->component.QueryExtBll->QueryExtModel;
  auto ops = StartOps(config::C.Ops, o.Version, model.ZBClient, model.RedisDB, model.DB);
  if (!ops) {
    injector->cleanup();
    return std::unexpected(ops.error());
  }
  if (*ops) logger::Infof("ops endpoint: http://{}/ (healthz, readyz, metrics)", config::C.Ops.Addr);

  return Started{service::Cleanup([ctx, components = injector->cleanup, log_cleanup = *logger_cleanup] {
                   components();
                   logger::WithContext(ctx).Infof("服务退出");
                   log_cleanup();
                 }),
                 model.ZBClient, std::move(*ops)};
}

// Lets the jobs in hand end before the components go; a further stop signal ends it at once.
void Drain(SignalQueue& signals, service::init::zeebe::Client& gateway) {
  auto timeout = DrainTimeout(config::C.Ops);
  if (timeout.count() == 0) return;
  auto [ctx, cancel] = service::Context::Background().WithTimeout(timeout);
  std::atomic<bool> done{false};
  std::thread drain([&gateway, &done, ctx = ctx] {
    (void)gateway.Drain(ctx);
    done = true;
  });
  while (!done && !ctx.Done()) {
    int sig = signals.NextFor(std::chrono::milliseconds(50));
    if (sig == 0 || sig == SIGHUP) continue;
    logger::Infof("接收到信号[{}]", SignalName(sig));
    cancel();
  }
  drain.join();
  cancel();
}

}  // namespace

Result<service::Cleanup> Init(const service::Context& ctx, const std::vector<Option>& opts) {
  auto started = Start(ctx, opts);
  if (!started) return std::unexpected(started.error());
  return std::move(started->cleanup);
}

Status Run(const service::Context& ctx, const std::vector<Option>& opts) {
  SignalQueue signals;
  auto started = Start(ctx, opts);
  if (!started) return std::unexpected(started.error());

  for (;;) {
    int sig = signals.Next();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  if (started->ops) started->ops->SetStopping();
  Drain(signals, *started->gateway);
  started->cleanup();
  if (started->ops) started->ops->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  // Component threads may still be winding down: skip static destructors.
  std::_Exit(0);
}

}  // namespace rowlark::app

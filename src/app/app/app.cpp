#include "app/app/app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>

#include "app/app/injector.h"
#include "app/app/notify.h"
#include "app/app/operate.h"
#include "service/config/config.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"
#include "service/util/mutex.h"
#include "service/util/timex/timex.h"

namespace rowlark::app {
namespace {

namespace logger = service::logger;
using service::CondVar;
using service::Mutex;
using service::MutexLock;

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

// Takes SIGHUP, SIGINT, SIGTERM and SIGQUIT off the process and queues each one, in order of
// arrival; none is dropped (only the kernel merges a signal into one of the same kind still
// pending). Thread: one watcher, started by the constructor, stopped and joined by the destructor.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigemptyset(&set_);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set_, s);
    // Blocked here, before any other thread exists, so every thread inherits the mask and only
    // the watcher takes these signals. They stay blocked after the watcher ends: one that comes
    // later stays pending instead of ending the process by its default action.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    signal_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) {
      // Without the descriptors, the watcher waits on the mask in short slices and checks for
      // the stop between them.
      logger::Errorf("signal watcher: {}", std::strerror(errno));
    }
    watcher_ = std::thread([this] { Watch(); });
  }

  ~SignalWatcher() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    cv_.NotifyAll();
    if (watcher_.joinable()) watcher_.join();
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The oldest signal not yet taken; waits for one.
  int Next() {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });
    int sig = queue_.front();
    queue_.pop_front();
    return sig;
  }

  // The oldest signal not yet taken, or 0 when none came before `until` or `stop` was set first
  // (whoever sets it calls Wake).
  int NextUntil(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    (void)cv_.WaitUntil(lock, until, [&]() REQUIRES(mu_) { return !queue_.empty() || stop; });
    if (queue_.empty()) return 0;
    int sig = queue_.front();
    queue_.pop_front();
    return sig;
  }

  // Ends the waits of NextUntil, so that they look at their `stop` again.
  void Wake() EXCLUDES(mu_) {
    { MutexLock lock(mu_); }
    cv_.NotifyAll();
  }

 private:
  void Watch() {
    for (;;) {
      int sig = 0;
      if (signal_fd_ >= 0 && stop_fd_ >= 0) {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        sig = static_cast<int>(info.ssi_signo);
      } else {
        timespec slice{0, 200 * 1000 * 1000};
        sig = ::sigtimedwait(&set_, nullptr, &slice);
        if (sig < 0) {
          MutexLock lock(mu_);
          if (stopping_) return;
          continue;
        }
      }
      {
        MutexLock lock(mu_);
        queue_.push_back(sig);
      }
      cv_.NotifyOne();
    }
  }

  sigset_t set_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  Mutex mu_;
  CondVar cv_;
  std::deque<int> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<service::Cleanup> InitLogger() { return service::logger::NewLogger(service::config::C.Log); }

namespace {

// What runs until the stop: the object graph with its cleanup, the components the stop steers,
// and the operators' endpoint.
struct Started {
  service::Cleanup cleanup;
  std::shared_ptr<service::gateway::Client> gateway;
  std::shared_ptr<service::mq::MQ> mq;
  std::shared_ptr<service::stores::mongodb::Client> mongo;
  std::unique_ptr<service::ops::Server> ops;  // null without Ops.Addr
};

// The stop's budget beyond the drain: answers (the hand-back of jobs cut off at the drain's end
// included) end within kAnswerTime after it, and the releases within kReleaseTime; with the
// closing pause the process is gone within DrainTimeout + 5 s whatever its peers do.
constexpr std::chrono::milliseconds kAnswerTime{2500};
constexpr std::chrono::milliseconds kReleaseTime{3200};
// Past the releases' bound, or this long after a further stop signal, the process ends without
// the work still inside a call no deadline reaches (a driver waiting on a hung server).
constexpr std::chrono::milliseconds kLastResort{kReleaseTime + std::chrono::milliseconds(300)};
constexpr std::chrono::milliseconds kCutShortGrace{500};

// The closing line, written once whichever way the stop ends.
void LogClosing(const service::Context& ctx) {
  static std::atomic<bool> written{false};
  if (!written.exchange(true)) logger::WithContext(ctx).Infof("服务退出");
}

Result<Started> Start(const service::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  std::vector<std::string> unused;
  if (auto loaded = service::config::MustLoad(o.ConfigFile, &unused); !loaded) {
    logger::PrintLine(loaded.error().Message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (!unused.empty()) {
    std::string names;
    for (const auto& n : unused) names += (names.empty() ? "" : ", ") + n;
    // Names only: the values are secrets. An override applies only to a key the file has.
    logger::Warnf("credential overrides not applied, the configuration file has no such key: {}",
                  names);
  }
  service::config::PrintWithJSON();
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", service::config::C.RunMode, o.Version,
                                 static_cast<long>(::getpid()));
  // The one zone of the process (TZ, read here once): every job's local times are in it.
  const service::util::timex::Zone& zone = service::util::timex::Zone::Process();
  logger::WithContext(ctx).Infof("时区：{}", zone.Describe());
  if (!zone.Known()) logger::WithContext(ctx).Warnf("时区 TZ={} 未找到，按 UTC 计算", zone.name);

  auto logger_cleanup = InitLogger();
  if (!logger_cleanup) return std::unexpected(logger_cleanup.error());

  auto injector = BuildInjector(service::config::C);
  if (!injector) return std::unexpected(injector.error());

  if (auto opened = injector->component.QueryExtBll->JobHandler(); !opened) {
    injector->cleanup();
    return std::unexpected(opened.error());
  }
  const bll::Deps& deps = injector->component.QueryExtBll->deps();
  auto ops = StartOps(service::config::C.Ops, o.Version, deps.ZBClient, deps.RedisDB, deps.DB);
  if (!ops) {
    injector->cleanup();
    return std::unexpected(ops.error());
  }
  if (*ops) logger::Infof("ops endpoint: http://{}/ (healthz, readyz, metrics)", service::config::C.Ops.Addr);

  // The cleanup owns the object graph: every component lives as long as it does.
  auto graph = std::make_shared<service::Component<Injector>>(std::move(*injector));
  return Started{service::Cleanup([ctx, graph, log_cleanup = *logger_cleanup] {
                   graph->cleanup();
                   LogClosing(ctx);
                   log_cleanup();
                 }),
                 deps.ZBClient, deps.Mq, deps.DB, std::move(*ops)};
}

// From the stop signal to the end of the releases: a further stop signal cuts everything short
// (the drain, the answers in flight, the release of MongoDB), the answers are cut at their bound
// even when the gateway holds them, and what still has not returned at `lastResort` is left to
// the process's end: the closing line, the closing pause, exit status 0. Thread: one, started by
// the constructor, stopped and joined by the destructor.
class StopGuard {
 public:
  StopGuard(const service::Context& ctx, SignalWatcher& signals,
            service::gateway::Client& gateway, std::function<void()> cutShort,
            service::Context::Clock::time_point answersUntil,
            service::Context::Clock::time_point lastResort)
      : ctx_(ctx), signals_(signals), gateway_(gateway), cutShort_(std::move(cutShort)),
        answersUntil_(answersUntil), lastResort_(lastResort) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~StopGuard() {
    done_ = true;
    signals_.Wake();
    thread_.join();
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  using Context = service::Context;

  void Watch() {
    bool answersCut = false;
    auto lastResort = lastResort_;
    while (!done_) {
      // Wakes for a signal, for the next bound, or when the guard goes.
      int sig = signals_.NextUntil(answersCut ? lastResort : std::min(answersUntil_, lastResort), done_);
      if (sig != 0 && sig != SIGHUP) {
        logger::Infof("接收到信号[{}]", SignalName(sig));
        // Requests first, so that nothing the drain cancels next is answered any more.
        gateway_.CancelRequests();
        cutShort_();
        answersCut = true;
        lastResort = std::min(lastResort, Context::Clock::now() + kCutShortGrace);
      }
      if (!answersCut && Context::Clock::now() >= answersUntil_) {
        // Requests started before the bound keep their own deadline: end them now.
        gateway_.CancelRequests();
        answersCut = true;
      }
      if (!done_ && Context::Clock::now() >= lastResort) EndWithoutWaiting();
    }
  }

  // The threads still inside such a call cannot be joined, and tearing down the objects they use
  // under them is unsafe: the process ends here, skipping the exit handlers.
  [[noreturn]] void EndWithoutWaiting() {
    logger::Errorf("the stop reached its bound with work still waiting on a peer: ending without it");
    LogClosing(ctx_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(0);
  }

  const Context& ctx_;
  SignalWatcher& signals_;
  service::gateway::Client& gateway_;
  std::function<void()> cutShort_;
  const Context::Clock::time_point answersUntil_;
  const Context::Clock::time_point lastResort_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

Result<service::Cleanup> Init(const service::Context& ctx, const std::vector<Option>& opts) {
  auto started = Start(ctx, opts);
  if (!started) return std::unexpected(started.error());
  return std::move(started->cleanup);
}

Status Run(const service::Context& ctx, const std::vector<Option>& opts) {
  SignalWatcher signals;
  auto started = Start(ctx, opts);
  if (!started) return std::unexpected(started.error());
  auto notifier = std::make_unique<ServiceNotifier>(
      [gateway = started->gateway](std::chrono::steady_clock::time_point now) {
        return gateway->Progress(now);
      });

  for (;;) {
    int sig = signals.Next();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }
  const auto stopAt = service::Context::Clock::now();
  notifier->Stopping();
  if (started->mq) started->mq->Stopping();
  if (started->ops) started->ops->SetStopping();

  const auto drainTimeout = service::config::DrainTimeout(service::config::C.Ops, service::config::C.Zeebe);
  auto [drain, cancelDrain] = service::Context::Background().WithDeadline(stopAt + drainTimeout);
  auto [release, cancelRelease] =
      service::Context::Background().WithDeadline(stopAt + drainTimeout + kReleaseTime);
  started->gateway->BoundRequests(stopAt + drainTimeout + kAnswerTime);
  if (started->mongo) started->mongo->BoundRelease(release);
  {
    StopGuard guard(ctx, signals, *started->gateway, [&cancelDrain, &cancelRelease] {
      cancelDrain();
      cancelRelease();
    }, stopAt + drainTimeout + kAnswerTime, stopAt + drainTimeout + kLastResort);
    if (drainTimeout.count() > 0) (void)started->gateway->Drain(drain);
    started->cleanup();
  }
  cancelDrain();
  cancelRelease();
  notifier.reset();
  // Every component is closed and its threads joined; the object graph goes with the cleanup.
  started->cleanup = nullptr;
  started->gateway.reset();
  started->mq.reset();
  const bool leftOpen = started->mongo && started->mongo->LeftOpen();
  // The endpoint answers 503 through the closing pause: a probe sees the stop, not a closed port.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (started->ops) started->ops->Stop();
  std::fflush(nullptr);
  // Connections to a server that did not answer are still open, and the driver's threads with
  // them: end here, without the exit handlers that would tear the driver down under them.
  if (leftOpen) std::_Exit(0);
  started->mongo.reset();
  return {};
}

}  // namespace rowlark::app

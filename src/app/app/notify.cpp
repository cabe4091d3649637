#include "app/app/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace rowlark::app {
namespace {

namespace logger = service::logger;
using Clock = std::chrono::steady_clock;

// How often the state is looked at: the status follows the jobs in hand at this pace, and the
// watchdog is fed at least twice within its interval.
constexpr std::chrono::milliseconds kTick{500};

void Send(const std::string& message) {
  // A manager that went away is no reason to stop serving; its own watchdog says the rest.
  if (int r = sd_notify(0, message.c_str()); r < 0) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) logger::Warnf("sd_notify: {}", std::strerror(-r));
  }
}

}  // namespace

std::string ServiceNotifier::StatusText(const service::gateway::WorkerProgress& p, bool stopping) {
  const int inHand = p.running + p.queued;
  if (stopping) {
    return fmt::format("stopping: draining {} job(s) in hand ({} running, {} queued)", inHand,
                       p.running, p.queued);
  }
  if (!p.polling) return "starting: the job worker is not polling yet";
  if (p.overdue) {
    return fmt::format("the job poller is stuck; {} job(s) in hand ({} running, {} queued)", inHand,
                       p.running, p.queued);
  }
  return fmt::format("serving: {} job(s) in hand ({} running, {} queued)", inHand, p.running,
                     p.queued);
}

ServiceNotifier::ServiceNotifier(Probe probe) : probe_(std::move(probe)) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  uint64_t usec = 0;
  // Checks WATCHDOG_PID against this process too; the variables stay for whoever reads them.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
  thread_ = std::thread([this] { Run(); });
}

ServiceNotifier::~ServiceNotifier() {
  {
    service::MutexLock lock(mu_);
    done_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::Stopping() {
  if (!thread_.joinable()) return;
  {
    service::MutexLock lock(mu_);
    stopping_ = true;
  }
  // Sent by the notifier's thread, so that the stop never waits on the manager's socket.
  wake_.NotifyAll();
}

void ServiceNotifier::Run() {
  auto tick = kTick;
  if (watchdog_.count() > 0) {
    tick = std::min<std::chrono::milliseconds>(
        tick, std::max(std::chrono::milliseconds(1),
                       std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2)));
  }
  bool ready = false, stoppingSent = false;
  std::string lastStatus;
  service::MutexLock lock(mu_);
  while (!done_) {
    const bool stopping = stopping_;
    lock.unlock();
    const auto progress = probe_(Clock::now());
    std::string message;
    const std::string status = StatusText(progress, stopping);
    if (!ready && !stopping && progress.polling) {
      ready = true;
      message = "READY=1\n";
    }
    if (stopping && !stoppingSent) {
      stoppingSent = true;
      message += "STOPPING=1\n";
    }
    if (status != lastStatus) message += "STATUS=" + status + "\n";
    lastStatus = status;
    // The poller's progress is what feeds the watchdog; once the stop began it is the stop's
    // own bounds that count.
    if (watchdog_.count() > 0 && (stopping || (ready && progress.polling && !progress.overdue))) {
      message += "WATCHDOG=1\n";
    }
    if (!message.empty()) {
      message.pop_back();
      Send(message);
    }
    lock.lock();
    (void)wake_.WaitFor(lock, tick,
                        [&]() REQUIRES(mu_) { return done_ || (stopping_ && !stoppingSent); });
  }
}

}  // namespace rowlark::app

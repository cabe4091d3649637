// Tells the service manager (systemd, Type=notify) how the service is doing: READY=1 once the job
// worker polls, STATUS= with the jobs in hand, WATCHDOG=1 while the poller keeps within the bounds
// of what it waits for (a long poll counts until its deadline), STOPPING=1 when the stop begins.
// From the stop on the watchdog is fed regardless: the stop has bounds of its own. Outside a unit
// (no NOTIFY_SOCKET) it does nothing and starts no thread. Thread: one, started by the
// constructor, stopped and joined by the destructor; Stopping may be called from any thread and
// never waits on the manager.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "service/gateway/zeebe.h"
#include "service/util/mutex.h"

namespace rowlark::app {

class ServiceNotifier {
 public:
  using Probe = std::function<service::gateway::WorkerProgress(std::chrono::steady_clock::time_point)>;

  explicit ServiceNotifier(Probe probe);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Has STOPPING=1 sent with the jobs in hand, at once, by the notifier's thread.
  void Stopping() EXCLUDES(mu_);

  // The STATUS= text for a worker's progress.
  static std::string StatusText(const service::gateway::WorkerProgress& p, bool stopping);

 private:
  void Run() EXCLUDES(mu_);

  const Probe probe_;
  std::chrono::microseconds watchdog_{0};  // zero: no watchdog asked for
  service::Mutex mu_;
  service::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace rowlark::app

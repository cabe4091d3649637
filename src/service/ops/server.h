// The operators' HTTP endpoint: GET /healthz (the process serves), /readyz (the service can do its
// work: every readiness check passes) and /metrics (the Prometheus text format) on one address.
// It never touches the job path. Threads: one listener and a small fixed pool of connection
// threads, all owned by Server; Stop (or the destructor) ends them and joins them, and one checker
// thread that runs the periodic checks, owned and joined the same way. Idle or slow clients are
// dropped after a second, so a client that sends nothing holds a connection thread at most that
// long. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::ops {

struct Check {
  std::string name;
  // Returns what is not ready as its error. Runs on the checker thread with a short deadline, or,
  // when `every` is zero, on each /readyz request (it must then be cheap and never block).
  std::function<Status(const Context& ctx)> run;
  std::chrono::milliseconds every{0};
};

struct ServerOptions {
  std::string addr;  // host:port; port 0 picks a free one
  std::chrono::milliseconds checkTimeout{2000};
  int threads = 8;
};

class Server {
 public:
  // Binds the address and starts serving; fails when the address cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                             std::vector<Check> checks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // From now on /healthz and /readyz answer 503: the service is stopping.
  void SetStopping();
  // Stops listening, ends the threads and joins them. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rowlark::service::ops

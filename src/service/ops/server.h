// The operators' HTTP endpoint: GET /healthz (the process serves), /readyz (the service can do its
// work: every readiness check passes) and /metrics (the Prometheus text format) on one address.
// It never touches the job path and holds against hostile clients: one event-loop thread serves
// every connection without blocking; each connection has one deadline for its whole request and
// answer, fixed limits on the request line and on the count and size of its header lines, and
// memory that does not grow with what it sends; connections over the cap are closed at once, and
// one client address holds at most its own share of them, so that the others (the probes) always
// find room.
// Each periodic readiness check runs on a thread of its own, so a peer that hangs delays no other
// check. Server owns and joins every thread it starts. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::ops {

struct Check {
  std::string name;
  // Returns what is not ready as its error. A periodic check (`every` above zero) runs on its own
  // thread, each run with the deadline `ServerOptions::checkTimeout`; it must return soon after
  // its context is done (that deadline, or the stop). A run still going past its deadline is
  // reported as not ready without waiting for it. With `every` zero it runs on each /readyz
  // request: it must then be cheap and never block.
  std::function<Status(const Context& ctx)> run;
  std::chrono::milliseconds every{0};
};

struct ServerOptions {
  std::string addr;  // host:port; port 0 picks a free one
  std::chrono::milliseconds checkTimeout{2000};
  // From the connection's accept to the last byte of the answer; a slower client is dropped.
  std::chrono::milliseconds requestTimeout{1000};
  int maxConnections = 512;      // one more is closed as soon as it is accepted
  int maxPerAddress = 64;        // connections of one client address; one more is closed at once
  size_t maxRequestLine = 2048;  // bytes of the request line, its line end included
  size_t maxHeaderBytes = 8192;  // bytes of all header lines together
  int maxHeaders = 64;           // header lines
};

class Server {
 public:
  // Binds the address and starts serving; fails when the address cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                             std::vector<Check> checks);
  // Joins every thread, a check still running included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // From now on /healthz and /readyz answer 503: the service is stopping. The checks stop too: no
  // new run starts and the running ones are cancelled. Does not wait.
  void SetStopping();
  // Stops listening, closes every connection and ends the threads, whatever clients or checks do:
  // a check that does not end within a short bound is joined by the destructor. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rowlark::service::ops

// One node's connections: a blocking hiredis connection (Conn) and a bounded pool of them
// (NodePool). A pool is safe for concurrent use; a Conn is used by one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/settings.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/redisdb/reply.h"
#include "service/stores/redisdb/wire.h"

struct redisContext;

namespace rowlark::service::stores::redisdb {

// How connections are made. Used by both clients.
struct ConnOptions {
  std::string password;
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  // Bounds each write and each read of a reply (also limited by the command's context).
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(10)};
  size_t poolSize = 10;  // connections per node
  // How long a command waits for a free connection when the pool is exhausted.
  std::chrono::milliseconds poolTimeout{std::chrono::seconds(11)};

  // The options of the settings section Redis (a PoolSize of 0 or less keeps the default).
  static ConnOptions From(const config::Redis& settings);
};

using Args = std::vector<std::string>;

class Conn {
 public:
  // Connects and authenticates.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Dial(const Context& ctx,
                                                          const std::string& addr,
                                                          const ConnOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends every command in one write, then reads one reply per command. Error replies are
  // replies; the call fails only when the connection does (it is then broken for good) or when
  // the context is done before anything is sent.
  [[nodiscard]] Result<std::vector<Reply>> RoundTrip(const Context& ctx,
                                                     const std::vector<const Args*>& commands);
  [[nodiscard]] Result<Reply> RoundTrip(const Context& ctx, const Args& command);

  bool broken() const { return broken_; }
  // True until the connection has carried one round trip.
  bool fresh() const { return fresh_; }
  const std::string& addr() const { return addr_; }

 private:
  Conn(redisContext* c, std::string addr, std::chrono::milliseconds io_timeout)
      : c_(c), addr_(std::move(addr)), io_timeout_(io_timeout) {}
  Error IoError(const Context& ctx);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds io_timeout_;
  std::chrono::milliseconds applied_timeout_{0};
  bool broken_ = false;
  bool fresh_ = true;
};

class NodePool {
 public:
  NodePool(std::string addr, ConnOptions options);
  ~NodePool();

  const std::string& addr() const { return addr_; }

  // An idle connection, or a new one while fewer than poolSize exist; otherwise waits for one
  // to come back (until the pool timeout or the context's end).
  // `fresh` skips (and drops) the idle ones and dials a new connection.
  [[nodiscard]] Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, bool fresh = false);
  // Returns a connection. A broken one is dropped along with every idle one: they were made to
  // the same server and are likely dead too, and a redial costs less than a failed command.
  void Release(std::unique_ptr<Conn> conn);
  // Closes idle connections now and busy ones when they come back; Acquire fails afterwards.
  void Close();

  // One round trip on a pooled connection. A command that fails on a reused connection (the
  // server may have closed it while idle) is sent once more on a new connection.
  [[nodiscard]] Result<std::vector<Reply>> Do(const Context& ctx,
                                              const std::vector<const Args*>& commands);
  [[nodiscard]] Result<Reply> Do(const Context& ctx, const Args& command);

 private:
  const std::string addr_;
  const ConnOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// The error every operation returns after Close.
[[nodiscard]] Error ClosedError();

}  // namespace rowlark::service::stores::redisdb

// The Redis command subset the service uses, over one Redis server or a Redis Cluster, and the
// constructor that picks one from the settings, checks it with PING and hands back its cleanup.
//
// A Client is safe for concurrent use: each command borrows a pooled connection for its duration.
// A broken connection is dropped and the next command dials a new one. A Pipeline belongs to the
// caller that made it and must not be shared between threads.
//
// An absent key or field is the error "redis: nil" (code errors::Code::kNil, see IsNil); a reply
// the server marked as an error carries the server's text; a connection failure has code
// kUnavailable; the context's deadline bounds every command (as does the 10-second I/O timeout).
// Replies that say a cluster is healing or moving a slot ("CLUSTERDOWN", "TRYAGAIN", "LOADING",
// "MASTERDOWN", "MOVED", "ASK") are errors marked transient; the cluster client retries them, and
// unreachable nodes, within the context's deadline (10 seconds when it has none) before it gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/redisdb/reply.h"

namespace rowlark::service::stores::redisdb {

using Keys = std::vector<std::string>;
using Fields = std::vector<std::string>;
// Field/value pairs, written in the given order.
using FieldValues = std::vector<std::pair<std::string, std::string>>;
// 0 (or less) means no expiry.
using Expiry = std::chrono::milliseconds;

// Commands queued and sent together by Exec. Queueing only checks the arguments (an empty key list
// or pair list is refused); the commands run on Exec.
//
// Exec returns one reply per queued command, in queueing order (nil replies stay Reply::Nil; decode
// them with the functions of reply.h). It fails when a connection fails, when any command got an
// error reply (the first such reply's text) or when the transaction was aborted. After Exec the
// pipeline is empty and can be reused.
//
// TxPipeline: the commands are sent inside MULTI ... EXEC. With a cluster, a transaction can only
// hold keys of one hash slot, so the commands are grouped by slot and each group runs as its own
// MULTI/EXEC on the slot's node (atomic per slot, in the order of first appearance). A plain
// Pipeline on a cluster sends each node its commands in one batch.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  [[nodiscard]] virtual Status Del(const Keys& keys) = 0;
  [[nodiscard]] virtual Status Exists(const Keys& keys) = 0;
  [[nodiscard]] virtual Status Get(const std::string& key) = 0;
  [[nodiscard]] virtual Status HDel(const std::string& key, const Fields& fields) = 0;
  [[nodiscard]] virtual Status HGet(const std::string& key, const std::string& field) = 0;
  [[nodiscard]] virtual Status HGetAll(const std::string& key) = 0;
  [[nodiscard]] virtual Status HMGet(const std::string& key, const Fields& fields) = 0;
  [[nodiscard]] virtual Status HMSet(const std::string& key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Status HSet(const std::string& key, const FieldValues& values) = 0;
  [[nodiscard]] virtual Status HSetNX(const std::string& key, const std::string& field,
                                      const std::string& value) = 0;
  [[nodiscard]] virtual Status Set(const std::string& key, const std::string& value,
                                   Expiry expiry) = 0;
  [[nodiscard]] virtual Status SetNX(const std::string& key, const std::string& value,
                                     Expiry expiry) = 0;

  // Number of commands queued and not yet executed.
  virtual size_t Len() const = 0;
  // Drops the queued commands without sending them.
  virtual void Discard() = 0;
  [[nodiscard]] virtual Result<std::vector<Reply>> Exec(const Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Keys removed.
  [[nodiscard]] virtual Result<int64_t> Del(const Context& ctx, const Keys& keys) = 0;
  // Keys that exist (a key named twice counts twice).
  [[nodiscard]] virtual Result<int64_t> Exists(const Context& ctx, const Keys& keys) = 0;
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  // Fields removed.
  [[nodiscard]] virtual Result<int64_t> HDel(const Context& ctx, const std::string& key,
                                             const Fields& fields) = 0;
  [[nodiscard]] virtual Result<std::string> HGet(const Context& ctx, const std::string& key,
                                                 const std::string& field) = 0;
  // Empty for an absent key.
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> HGetAll(
      const Context& ctx, const std::string& key) = 0;
  // One entry per field; absent fields are nullopt.
  [[nodiscard]] virtual Result<std::vector<std::optional<std::string>>> HMGet(
      const Context& ctx, const std::string& key, const Fields& fields) = 0;
  [[nodiscard]] virtual Result<bool> HMSet(const Context& ctx, const std::string& key,
                                           const FieldValues& values) = 0;
  // Fields added (not counting fields overwritten).
  [[nodiscard]] virtual Result<int64_t> HSet(const Context& ctx, const std::string& key,
                                             const FieldValues& values) = 0;
  // True when the field was set, false when it already existed.
  [[nodiscard]] virtual Result<bool> HSetNX(const Context& ctx, const std::string& key,
                                            const std::string& field, const std::string& value) = 0;
  [[nodiscard]] virtual std::unique_ptr<redisdb::Pipeline> Pipeline() = 0;
  // The status text ("OK").
  [[nodiscard]] virtual Result<std::string> Set(const Context& ctx, const std::string& key,
                                                const std::string& value, Expiry expiry) = 0;
  // True when the key was set, false when it already existed.
  [[nodiscard]] virtual Result<bool> SetNX(const Context& ctx, const std::string& key,
                                           const std::string& value, Expiry expiry) = 0;
  [[nodiscard]] virtual std::unique_ptr<redisdb::Pipeline> TxPipeline() = 0;

  // PING (every master of a cluster); the status text ("PONG").
  [[nodiscard]] virtual Result<std::string> Ping(const Context& ctx) = 0;
  // Closes every pooled connection; later commands fail with "redis: client is closed".
  // Fails only when already closed.
  [[nodiscard]] virtual Status Close() = 0;
};

// Builds the client the settings ask for: `Type` "CLUSTER" (any case) gives a cluster client seeded
// with every entry of `Addrs`, anything else a single-server client on the first entry. `PoolSize`
// is the number of connections per node (0: 10). The client is checked with PING; a failure (or an
// empty `Addrs`) is the error "Redis客户端Ping错误: " followed by the cause's message.
// The cleanup closes the client and logs "redis close error: ..." if that fails.
[[nodiscard]] Result<Component<std::shared_ptr<Client>>> NewRedisDB(const config::Redis& settings);

}  // namespace rowlark::service::stores::redisdb

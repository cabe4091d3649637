// Commands as argument lists, built and checked once for both the direct operations and the
// pipelines, and the transport interface the two clients implement.
#pragma once

#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/redisdb/client.h"
#include "service/stores/redisdb/pool.h"

namespace rowlark::service::stores::redisdb {

struct Command {
  Args args;               // args[1] is the key that routes the command
  bool multi_key = false;  // every argument after the name is a key (DEL, EXISTS)
};

[[nodiscard]] Result<Command> DelCommand(const Keys& keys);
[[nodiscard]] Result<Command> ExistsCommand(const Keys& keys);
[[nodiscard]] Result<Command> GetCommand(const std::string& key);
[[nodiscard]] Result<Command> HDelCommand(const std::string& key, const Fields& fields);
[[nodiscard]] Result<Command> HGetCommand(const std::string& key, const std::string& field);
[[nodiscard]] Result<Command> HGetAllCommand(const std::string& key);
[[nodiscard]] Result<Command> HMGetCommand(const std::string& key, const Fields& fields);
[[nodiscard]] Result<Command> HMSetCommand(const std::string& key, const FieldValues& values);
[[nodiscard]] Result<Command> HSetCommand(const std::string& key, const FieldValues& values);
[[nodiscard]] Result<Command> HSetNXCommand(const std::string& key, const std::string& field,
                                            const std::string& value);
[[nodiscard]] Result<Command> SetCommand(const std::string& key, const std::string& value,
                                         Expiry expiry);
[[nodiscard]] Result<Command> SetNXCommand(const std::string& key, const std::string& value,
                                           Expiry expiry);

// Replies of MULTI, the queued commands and EXEC (n commands): the EXEC reply's elements, or the
// failure that aborted the transaction (the first queued command's error when there is one).
[[nodiscard]] Result<std::vector<Reply>> TransactionReplies(std::vector<Reply> replies, size_t n);

class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual Result<Reply> Do(const Context& ctx, const Command& command) = 0;
  // One reply per command, in order; `tx` wraps them in MULTI/EXEC.
  [[nodiscard]] virtual Result<std::vector<Reply>> DoPipeline(const Context& ctx,
                                                              const std::vector<Command>& commands,
                                                              bool tx) = 0;
  // Whether the command may be queued in a pipeline at all.
  [[nodiscard]] virtual Status CheckQueued(const Command& command) const { return {}; }
  [[nodiscard]] virtual Result<std::string> Ping(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace rowlark::service::stores::redisdb

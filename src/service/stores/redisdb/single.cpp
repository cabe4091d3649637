// RedisClient: every command goes to one server through one pool.
#include <atomic>

#include "service/stores/redisdb/command.h"
#include "service/stores/redisdb/redis_client.h"

namespace rowlark::service::stores::redisdb {

namespace {

class SingleBackend final : public Backend {
 public:
  SingleBackend(std::string addr, ConnOptions options)
      : pool_(std::move(addr), std::move(options)) {}

  Result<Reply> Do(const Context& ctx, const Command& command) override {
    return pool_.Do(ctx, command.args);
  }

  // The batch holds pointers into `commands`, not copies, so `commands` must stay unchanged until
  // pool_.Do returns. With `tx`, three commands become five entries: MULTI, the three, EXEC.
  Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Command>& commands,
                                        bool tx) override {
    static const Args kMulti{"MULTI"};
    static const Args kExec{"EXEC"};
    std::vector<const Args*> batch;
    batch.reserve(commands.size() + 2);
    if (tx) batch.push_back(&kMulti);
    for (const Command& c : commands) batch.push_back(&c.args);
    if (tx) batch.push_back(&kExec);
    auto replies = pool_.Do(ctx, batch);
    // A plain pipeline already has its replies in the form wanted, and a failed exchange has none
    // to unwrap. Only a transaction goes on, with the command count given because the batch was
    // two entries longer.
    if (!replies || !tx) return replies;
    return TransactionReplies(std::move(*replies), commands.size());
  }

  Result<std::string> Ping(const Context& ctx) override {
    auto reply = pool_.Do(ctx, Args{"PING"});
    if (!reply) return Fail(reply.error());
    return AsString(*reply);
  }

  Status Close() override {
    // The exchange lets exactly one caller close the pool, even when several race; later calls get
    // ClosedError.
    if (closed_.exchange(true)) return Fail(ClosedError());
    pool_.Close();
    return {};
  }

 private:
  NodePool pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace

RedisClient::RedisClient(std::string addr, ConnOptions options)
    : CommandClient(std::make_shared<SingleBackend>(std::move(addr), std::move(options))) {}

}  // namespace rowlark::service::stores::redisdb

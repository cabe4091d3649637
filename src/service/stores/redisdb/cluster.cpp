// RedisClusterClient: commands routed to the master of their key's hash slot. The slot map is read
// with CLUSTER SLOTS on first use and again after a MOVED reply, a connection failure or a reply
// that says the cluster is healing. While a slot fails over or migrates, a command waits and tries
// again, the pauses growing, until its caller's deadline; then the last reply (marked transient)
// or the connection error is its result.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "service/stores/redisdb/command.h"
#include "service/stores/redisdb/redis_client.h"
#include "service/util/mutex.h"

namespace rowlark::service::stores::redisdb {

using errors::Code;

namespace {

// Redirections followed in a row for one command; past them the slot is taken to be still moving,
// and the command waits and starts again from a fresh map.
constexpr int kMaxRedirects = 8;
// Waits between tries of a slot that is failing over, migrating or loading: short at first, since
// a migration step or a failover often ends within milliseconds, then growing.
constexpr auto kFirstPause = std::chrono::milliseconds(10);
constexpr auto kLongestPause = std::chrono::milliseconds(500);
// How long a command with no deadline of its own keeps trying (its caller set none: start-up's
// PING, tests); the I/O timeout bounds each try as well.
constexpr auto kRetryBudgetWithoutDeadline = std::chrono::seconds(10);

// The waits of one command that meets a healing cluster. Wait sleeps the next pause unless it would
// end past the caller's deadline (or the budget), in which case the command gives up at once.
class Retry {
 public:
  explicit Retry(const Context& ctx) : ctx_(ctx) {
    until_ = ctx.Deadline().value_or(Context::Clock::now() + kRetryBudgetWithoutDeadline);
  }
  [[nodiscard]] bool Wait() {
    if (ctx_.Done() || Context::Clock::now() + pause_ >= until_) return false;
    if (!ctx_.SleepFor(pause_)) return false;
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestPause);
    return true;
  }

 private:
  const Context& ctx_;
  Context::Clock::time_point until_;
  std::chrono::milliseconds pause_ = kFirstPause;
};

// A failure to reach a node: after a failover its replica answers for it.
bool Unreachable(const Error& e) { return e.code() == Code::kUnavailable; }

// Indexes 0..n-1 grouped by key(i), groups in order of first appearance.
template <typename K, typename KeyOf>
std::vector<std::pair<K, std::vector<size_t>>> GroupInOrder(size_t n, KeyOf key_of) {
  std::vector<std::pair<K, std::vector<size_t>>> groups;
  for (size_t i = 0; i < n; ++i) {
    K key = key_of(i);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(key), {}});
    it->second.push_back(i);
  }
  return groups;
}

}  // namespace

class ClusterBackend final : public Backend {
 public:
  ClusterBackend(std::vector<std::string> seeds, ConnOptions options)
      : seeds_(std::move(seeds)), options_(std::move(options)) {}

  ~ClusterBackend() override { (void)Close(); }

  Result<Reply> Do(const Context& ctx, const Command& command) override {
    if (closed_) return Fail(ClosedError());
    if (command.multi_key && SpansSlots(command)) return DoSplit(ctx, command);
    return DoSlot(ctx, KeySlot(command.args[1]), command.args);
  }

  Result<std::vector<Reply>> DoPipeline(const Context& ctx, const std::vector<Command>& commands,
                                        bool tx) override {
    if (closed_) return Fail(ClosedError());
    return tx ? DoTransactions(ctx, commands) : DoBatches(ctx, commands);
  }

  Status CheckQueued(const Command& command) const override {
    if (command.multi_key && SpansSlots(command)) {
      return Fail(fmt::format("CROSSSLOT Keys in request don't hash to the same slot ({} in a "
                              "pipeline on a cluster)",
                              command.args[0]),
                  Code::kInvalidArgument);
    }
    return {};
  }

  Result<std::string> Ping(const Context& ctx) override {
    if (closed_) return Fail(ClosedError());
    if (!Loaded()) {
      if (auto ok = Reload(ctx, generation_.load()); !ok) return Fail(ok.error());
    }
    for (const auto& pool : Masters()) {
      auto reply = pool->Do(ctx, Args{"PING"});
      if (!reply) return Fail(reply.error());
      if (auto ok = AsStatus(*reply); !ok) return Fail(ok.error());
    }
    return std::string("PONG");
  }

  Status Close() override {
    if (closed_.exchange(true)) return Fail(ClosedError());
    WriterLock lock(mu_);
    for (auto& [addr, pool] : pools_) pool->Close();
    return {};
  }

  // Reads CLUSTER SLOTS from the known masters, then the seeds, until one answers. Skipped when
  // another thread has reloaded since the caller saw generation `seen` (nullopt: never skipped).
  Status Reload(const Context& ctx, std::optional<uint64_t> seen) {
    MutexLock reload_lock(reload_mu_);
    if (seen && generation_.load() != *seen && Loaded()) return {};
    std::vector<std::string> candidates;
    for (const auto& pool : Masters()) candidates.push_back(pool->addr());
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    Error last("redis: no seed address for the cluster", Code::kInvalidArgument);
    for (const std::string& addr : candidates) {
      if (closed_) return Fail(ClosedError());
      auto reply = PoolFor(addr)->Do(ctx, Args{"CLUSTER", "SLOTS"});
      if (!reply) {
        last = reply.error();
        if (ctx.Done()) break;
        continue;
      }
      auto host = SplitHostPort(addr);
      auto ranges = ParseClusterSlots(*reply, host ? host->host : std::string());
      if (!ranges) {
        last = ranges.error();
        continue;
      }
      std::vector<std::shared_ptr<NodePool>> slots(kSlotCount);
      for (const SlotRange& range : *ranges) {
        auto pool = PoolFor(range.addr);
        for (int s = range.first; s <= range.last; ++s) slots[s] = pool;
      }
      {
        WriterLock lock(mu_);
        slots_ = std::move(slots);
      }
      generation_.fetch_add(1);
      return {};
    }
    return Fail(last);
  }

  std::string NodeForKey(const std::string& key) const {
    ReaderLock lock(mu_);
    if (slots_.empty() || !slots_[KeySlot(key)]) return "";
    return slots_[KeySlot(key)]->addr();
  }

 private:
  bool Loaded() const {
    ReaderLock lock(mu_);
    return !slots_.empty();
  }

  std::vector<std::shared_ptr<NodePool>> Masters() const {
    ReaderLock lock(mu_);
    std::vector<std::shared_ptr<NodePool>> out;
    for (const auto& pool : slots_) {
      if (pool && std::find(out.begin(), out.end(), pool) == out.end()) out.push_back(pool);
    }
    return out;
  }

  std::shared_ptr<NodePool> PoolFor(const std::string& addr) {
    {
      ReaderLock lock(mu_);
      if (auto it = pools_.find(addr); it != pools_.end()) return it->second;
    }
    WriterLock lock(mu_);
    auto& pool = pools_[addr];
    if (!pool) {
      pool = std::make_shared<NodePool>(addr, options_);
      if (closed_) pool->Close();
    }
    return pool;
  }

  Result<std::shared_ptr<NodePool>> OwnerOf(const Context& ctx, int slot) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      uint64_t seen = generation_.load();
      {
        ReaderLock lock(mu_);
        if (!slots_.empty() && slots_[slot]) return slots_[slot];
      }
      if (attempt == 0) {
        if (auto ok = Reload(ctx, seen); !ok) return Fail(ok.error());
      }
    }
    return Fail(fmt::format("redis: no cluster node serves slot {}", slot), Code::kUnavailable);
  }

  // A redirection's address; an empty host means the host of the node that answered.
  std::string RedirectAddr(const Redirect& redirect, const NodePool& from) {
    if (!redirect.addr.starts_with(':')) return redirect.addr;
    auto host = SplitHostPort(from.addr());
    return (host ? host->host : std::string()) + redirect.addr;
  }

  void Moved(const Redirect& redirect, const NodePool& from, const Context& ctx, uint64_t seen) {
    auto pool = PoolFor(RedirectAddr(redirect, from));
    {
      WriterLock lock(mu_);
      if (!slots_.empty()) slots_[redirect.slot] = pool;
    }
    // A moved slot rarely moves alone: read the whole map. Failing here is not fatal, the slot
    // itself already points at its new owner.
    (void)Reload(ctx, seen);
  }

  bool SpansSlots(const Command& command) const {
    int first = KeySlot(command.args[1]);
    for (size_t i = 2; i < command.args.size(); ++i) {
      if (KeySlot(command.args[i]) != first) return true;
    }
    return false;
  }

  // Sends to the slot's owner through `send(pool, asking)` and follows what `judge` makes of the
  // answer: MOVED updates the map and sends again, ASK sends once to the importing node (with
  // ASKING when `asking`), a busy or healing cluster is waited for, an unreachable node reloads
  // the map; the last answer stands once the retries run out.
  template <typename T, typename Send, typename Judge>
  Result<T> FollowSlot(const Context& ctx, int slot, Send send, Judge judge) {
    Retry retry(ctx);
    std::shared_ptr<NodePool> ask_pool;
    int redirects = 0;
    while (true) {
      const uint64_t seen = generation_.load();
      std::shared_ptr<NodePool> pool;
      const bool asking = ask_pool != nullptr;
      if (asking) {
        pool = std::move(ask_pool);
      } else {
        auto owner = OwnerOf(ctx, slot);
        if (!owner) {
          if (Unreachable(owner.error()) && !closed_ && retry.Wait()) continue;
          return Fail(owner.error());
        }
        pool = std::move(*owner);
      }
      Result<T> reply = send(*pool, asking);
      if (!reply) {
        if (!Unreachable(reply.error()) || closed_ || !retry.Wait()) return reply;
        (void)Reload(ctx, seen);
        continue;
      }
      const TransactionAnswer next = judge(*reply);
      if (next.answer == ClusterAnswer::kDone) return reply;
      if ((next.answer == ClusterAnswer::kMoved || next.answer == ClusterAnswer::kAsk) &&
          ++redirects <= kMaxRedirects) {
        if (next.answer == ClusterAnswer::kAsk) {
          ask_pool = PoolFor(RedirectAddr(*next.redirect, *pool));
        } else {
          Moved(*next.redirect, *pool, ctx, seen);
        }
        continue;
      }
      // The slot is still moving, or the cluster is healing: the reply stands if time is up.
      if (!retry.Wait()) return reply;
      if (next.answer != ClusterAnswer::kWait) {
        redirects = 0;
        (void)Reload(ctx, seen);
      }
    }
  }

  Result<Reply> DoSlot(const Context& ctx, int slot, const Args& args) {
    static const Args kAsking{"ASKING"};
    return FollowSlot<Reply>(
        ctx, slot,
        [&](NodePool& pool, bool asking) -> Result<Reply> {
          if (!asking) return pool.Do(ctx, args);
          auto replies = pool.Do(ctx, std::vector<const Args*>{&kAsking, &args});
          if (!replies) return Fail(replies.error());
          return std::move(replies->back());
        },
        [](const Reply& reply) {
          const ClusterAnswer answer = ClassifyReply(reply);
          const bool redirected = answer == ClusterAnswer::kMoved || answer == ClusterAnswer::kAsk;
          return TransactionAnswer{answer, redirected ? ParseRedirect(reply.text) : std::nullopt};
        });
  }

  // DEL or EXISTS over keys of several slots: one command per slot, the counts added up.
  Result<Reply> DoSplit(const Context& ctx, const Command& command) {
    std::map<int, Command> by_slot;
    for (size_t i = 1; i < command.args.size(); ++i) {
      Command& part = by_slot[KeySlot(command.args[i])];
      if (part.args.empty()) part = Command{{command.args[0]}, true};
      part.args.push_back(command.args[i]);
    }
    std::vector<Command> parts;
    for (auto& [slot, part] : by_slot) parts.push_back(std::move(part));
    auto replies = DoBatches(ctx, parts);
    if (!replies) return Fail(replies.error());
    int64_t total = 0;
    for (const Reply& r : *replies) {
      if (r.kind != Reply::Kind::kInteger) return r;
      total += r.integer;
    }
    return Reply::Integer(total);
  }

  // Each node gets its commands in one round trip; commands answered with a redirection (or whose
  // node failed) are then sent again one by one along the usual route.
  Result<std::vector<Reply>> DoBatches(const Context& ctx, const std::vector<Command>& commands) {
    // Owners are looked up first so that a map that cannot be read fails before anything is sent.
    // A slot without a reachable owner (a failover under way) is left to the one-by-one route,
    // which waits for it.
    std::vector<std::shared_ptr<NodePool>> owners;
    for (const Command& c : commands) {
      auto owner = OwnerOf(ctx, KeySlot(c.args[1]));
      if (!owner && !Unreachable(owner.error())) return Fail(owner.error());
      owners.push_back(owner ? std::move(*owner) : nullptr);
    }
    auto groups = GroupInOrder<std::shared_ptr<NodePool>>(commands.size(),
                                                          [&](size_t i) { return owners[i]; });
    std::vector<Reply> out(commands.size());
    for (auto& [pool, indexes] : groups) {
      std::vector<const Args*> batch;
      for (size_t i : indexes) batch.push_back(&commands[i].args);
      auto replies = pool ? pool->Do(ctx, batch)
                          : Result<std::vector<Reply>>(Fail("redis: no owner", Code::kUnavailable));
      for (size_t k = 0; k < indexes.size(); ++k) {
        const size_t i = indexes[k];
        if (replies && !(*replies)[k].IsError()) {
          out[i] = std::move((*replies)[k]);
          continue;
        }
        if (replies && ClassifyReply((*replies)[k]) == ClusterAnswer::kDone) {
          out[i] = std::move((*replies)[k]);
          continue;
        }
        if (!replies && replies.error().code() != Code::kUnavailable) return Fail(replies.error());
        auto again = Do(ctx, commands[i]);
        if (!again) return Fail(again.error());
        out[i] = std::move(*again);
      }
    }
    return out;
  }

  // One MULTI/EXEC per hash slot, in the order the slots first appear.
  Result<std::vector<Reply>> DoTransactions(const Context& ctx,
                                            const std::vector<Command>& commands) {
    auto groups =
        GroupInOrder<int>(commands.size(), [&](size_t i) { return KeySlot(commands[i].args[1]); });
    std::vector<Reply> out(commands.size());
    for (const auto& [slot, indexes] : groups) {
      auto replies = TransactionOnSlot(ctx, slot, commands, indexes);
      if (!replies) return Fail(replies.error());
      for (size_t k = 0; k < indexes.size(); ++k) out[indexes[k]] = std::move((*replies)[k]);
    }
    return out;
  }

  // MULTI, the slot's commands and EXEC on the slot's node. A slot being migrated answers ASK for
  // keys that have left it: when every command was sent away to the same node, the transaction
  // follows them there, opened with ASKING (which holds until EXEC); when the keys are split between
  // the two nodes, it waits for the migration to move them.
  Result<std::vector<Reply>> TransactionOnSlot(const Context& ctx, int slot,
                                               const std::vector<Command>& commands,
                                               const std::vector<size_t>& indexes) {
    static const Args kAsking{"ASKING"};
    static const Args kMulti{"MULTI"};
    static const Args kExec{"EXEC"};
    std::vector<const Args*> batch{&kMulti};
    for (size_t i : indexes) batch.push_back(&commands[i].args);
    batch.push_back(&kExec);
    std::vector<const Args*> asking_batch{&kAsking};
    asking_batch.insert(asking_batch.end(), batch.begin(), batch.end());

    auto replies = FollowSlot<std::vector<Reply>>(
        ctx, slot,
        [&](NodePool& pool, bool asking) -> Result<std::vector<Reply>> {
          auto got = pool.Do(ctx, asking ? asking_batch : batch);
          if (!got || !asking) return got;
          if (auto ok = AsStatus(got->front()); !ok) return Fail(ok.error());
          got->erase(got->begin());
          return got;
        },
        [](const std::vector<Reply>& got) { return ClassifyTransaction(got); });
    if (!replies) return replies;
    return TransactionReplies(std::move(*replies), indexes.size());
  }

  const std::vector<std::string> seeds_;
  const ConnOptions options_;
  mutable SharedMutex mu_;
  // Empty until the map is first read.
  std::vector<std::shared_ptr<NodePool>> slots_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<NodePool>> pools_ GUARDED_BY(mu_);
  Mutex reload_mu_;  // one reload at a time
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
};

RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, ConnOptions options)
    : CommandClient(nullptr),
      cluster_(std::make_shared<ClusterBackend>(std::move(seeds), std::move(options))) {
  backend_ = cluster_;
}

Status RedisClusterClient::ReloadSlots(const Context& ctx) {
  return cluster_->Reload(ctx, std::nullopt);
}

std::string RedisClusterClient::NodeForKey(const std::string& key) const {
  return cluster_->NodeForKey(key);
}

}  // namespace rowlark::service::stores::redisdb

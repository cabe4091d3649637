/*
 * Commands travel over a bounded set of blocking connections to one node. NodePool::Do borrows a
 * connection with Acquire, runs Conn::RoundTrip on it and gives it back with Release even after a
 * failure, because a borrowed connection holds its place in open_ until then. The mutex covers
 * idle_, open_ and closed_, while dialing and round trips run outside it. Conn sorts failures into
 * error codes, and Do decides from the code whether to send again.
 */
#include "service/stores/redisdb/pool.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include "service/ops/metrics.h"

namespace rowlark::service::stores::redisdb {

ConnOptions ConnOptions::From(const config::Redis& settings) {
  ConnOptions options;
  options.password = settings.Password;
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned
  // limit.
  if (settings.PoolSize > 0) options.poolSize = static_cast<size_t>(settings.PoolSize);
  return options;
}

using errors::Code;
using std::chrono::milliseconds;

namespace {

// Splits into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval ToTimeval(milliseconds d) {
  d = std::max(d, milliseconds(1));  // 0 would mean "wait forever" to the socket layer
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The smaller of `limit` and the time the context has left; nullopt once it has none left.
std::optional<milliseconds> Bound(const Context& ctx, milliseconds limit) {
  auto remaining = ctx.Remaining();
  if (!remaining) return limit;
  // Rounding up keeps a live context from looking expired: 0.4 ms left becomes 1 ms, where
  // truncation would give 0.
  auto left = std::chrono::ceil<milliseconds>(*remaining);
  if (left <= milliseconds(0)) return std::nullopt;
  return std::min(limit, left);
}

Error ContextError(const Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return Error("context deadline exceeded", Code::kTimeout);
}

}  // namespace

Error ClosedError() { return Error("redis: client is closed", Code::kUnavailable); }

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& addr,
                                         const ConnOptions& options) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (ctx.Done()) return Fail(ContextError(ctx));
  auto timeout = Bound(ctx, options.dialTimeout);
  if (!timeout) return Fail(ContextError(ctx));
  redisContext* c = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(*timeout));
  if (c == nullptr) return Fail(fmt::format("dial tcp {}: out of memory", addr), Code::kInternal);
  if (c->err != 0) {
    // The message lives inside the context, so it is copied before redisFree.
    std::string why = c->errstr;
    redisFree(c);
    if (ctx.Done()) return Fail(ContextError(ctx));
    return Fail(fmt::format("dial tcp {}: {}", addr, why), Code::kUnavailable);
  }
  redisEnableKeepAlive(c);
  // From here conn owns c, so a failed AUTH below also closes the socket on return.
  std::unique_ptr<Conn> conn(new Conn(c, addr, options.ioTimeout));
  if (!options.password.empty()) {
    auto reply = conn->RoundTrip(ctx, Args{"AUTH", options.password});
    if (!reply) return Fail(reply.error());
    if (auto ok = AsStatus(*reply); !ok) return Fail(ok.error());
    conn->fresh_ = true;  // AUTH proves nothing about later commands' retry safety
  }
  return conn;
}

Conn::~Conn() { redisFree(c_); }

Error Conn::IoError(const Context& ctx) {
  // Read first, before another call can overwrite errno.
  const int saved_errno = errno;
  broken_ = true;
  if (ctx.Done()) return ContextError(ctx);
  // An expired socket timeout surfaces as EAGAIN or EWOULDBLOCK. It gets kTimeout, which
  // NodePool::Do does not send again, unlike the kUnavailable of other connection failures.
  if (c_->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    return Error(fmt::format("redis {}: i/o timeout", addr_), Code::kTimeout);
  }
  return Error(fmt::format("redis {}: {}", addr_, c_->errstr), Code::kUnavailable);
}

Result<std::vector<Reply>> Conn::RoundTrip(const Context& ctx,
                                           const std::vector<const Args*>& commands) {
  if (broken_)
    return Fail(fmt::format("redis {}: connection is broken", addr_), Code::kUnavailable);
  if (ctx.Done()) return Fail(ContextError(ctx));
  auto timeout = Bound(ctx, io_timeout_);
  if (!timeout) return Fail(ContextError(ctx));
  // The socket keeps its timeout between calls, so it is set again only when the bound changes, as
  // when a deadline leaves less than io_timeout_.
  if (*timeout != applied_timeout_) {
    if (redisSetTimeout(c_, ToTimeval(*timeout)) != REDIS_OK) return Fail(IoError(ctx));
    applied_timeout_ = *timeout;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args* args : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& a : *args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only appends to hiredis's output buffer, copying the arguments, so argv and lens can be
    // reused. Explicit lengths let values contain zero bytes.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return Fail(IoError(ctx));
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The first call flushes the buffered commands, then replies arrive in command order. A
    // failure midway discards those already read and marks the connection broken, as late replies
    // would otherwise be taken for the next command's.
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) return Fail(IoError(ctx));
    replies.push_back(FromHiredis(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  fresh_ = false;
  return replies;
}

Result<Reply> Conn::RoundTrip(const Context& ctx, const Args& command) {
  auto replies = RoundTrip(ctx, std::vector<const Args*>{&command});
  if (!replies) return Fail(replies.error());
  return std::move(replies->front());
}

NodePool::NodePool(std::string addr, ConnOptions options)
    : addr_(std::move(addr)), options_(std::move(options)) {}

NodePool::~NodePool() { Close(); }

Result<std::unique_ptr<Conn>> NodePool::Acquire(const Context& ctx, bool fresh) {
  std::vector<std::unique_ptr<Conn>> dropped;  // freed outside the lock
  std::unique_lock lock(mu_);
  // Fixed once before the loop, so a wakeup that finds nothing free does not extend the total
  // wait.
  auto wait_until = Context::Clock::now() + options_.poolTimeout;
  if (auto d = ctx.Deadline()) wait_until = std::min(wait_until, *d);
  while (true) {
    if (closed_) return Fail(ClosedError());
    if (ctx.Done()) return Fail(ContextError(ctx));
    if (fresh && !idle_.empty()) {
      // open_ counts idle, borrowed and still dialing connections. With 4 idle and 3 borrowed it
      // drops from 7 to 3.
      open_ -= idle_.size();
      dropped = std::move(idle_);
      idle_.clear();
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < options_.poolSize) {
      // The place is taken before unlocking, so concurrent callers cannot exceed poolSize during a
      // slow dial. A failed dial returns it and wakes one waiter.
      ++open_;
      lock.unlock();
      auto conn = Conn::Dial(ctx, addr_, options_);
      if (!conn) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      return conn;
    }
    if (cv_.wait_until(lock, wait_until) == std::cv_status::timeout) {
      if (ctx.Done()) return Fail(ContextError(ctx));
      return Fail("redis: connection pool timeout", Code::kTimeout);
    }
  }
}

void NodePool::Release(std::unique_ptr<Conn> conn) {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->broken()) {
      --open_;
      dropped.push_back(std::move(conn));
      // A broken connection with 3 idle ones lowers open_ by 4 in total, which is why every waiter
      // is woken below.
      if (dropped.back()->broken()) {
        open_ -= idle_.size();
        for (auto& c : idle_) dropped.push_back(std::move(c));
        idle_.clear();
      }
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_all();
}

void NodePool::Close() {
  std::vector<std::unique_ptr<Conn>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Borrowed connections stay counted until Release sees closed_. A repeated call finds idle_
    // empty and subtracts nothing.
    open_ -= idle_.size();
    dropped = std::move(idle_);
    idle_.clear();
  }
  cv_.notify_all();
}

Result<std::vector<Reply>> NodePool::Do(const Context& ctx,
                                        const std::vector<const Args*>& commands) {
  for (int attempt = 0;; ++attempt) {
    auto conn = Acquire(ctx, attempt > 0);
    if (!conn) {
      ops::metrics::RedisError();
      return Fail(conn.error());
    }
    // Taken before the round trip, which clears fresh_ on success.
    const bool reused = !(*conn)->fresh();
    auto replies = (*conn)->RoundTrip(ctx, commands);
    Release(std::move(*conn));
    // At most one resend, and only for kUnavailable on a reused connection with time left. Release
    // has already run, so the broken connection's place is free for the second Acquire. Error
    // replies count as success here, and the metric rises once per failed call, not per attempt.
    if (replies || attempt > 0 || !reused || replies.error().code() != Code::kUnavailable ||
        ctx.Done()) {
      if (!replies) ops::metrics::RedisError();
      return replies;
    }
  }
}

Result<Reply> NodePool::Do(const Context& ctx, const Args& command) {
  auto replies = Do(ctx, std::vector<const Args*>{&command});
  if (!replies) return Fail(replies.error());
  return std::move(replies->front());
}

}  // namespace rowlark::service::stores::redisdb

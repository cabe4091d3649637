/*
 * Runs the service's MongoDB operations through a libmongoc client pool, with JSON going in and
 * coming out. An operation converts its JSON arguments to BSON first, then borrows a client as a
 * Lease, waits for a usable server within the caller's deadline, calls the driver and reads the
 * reply or cursor back as JSON; PingAlone dials with a client of its own instead. The operations,
 * an optional thread that recycles an idle pool, and Close share the pool, the borrower count and
 * the closed flag under one mutex. NewClient must come first, because it sets up the driver; after
 * Close no client is lent.
 */
#include "service/stores/mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "service/context/owned.h"
#include "service/logger/logger.h"
#include "service/ops/metrics.h"
#include "service/stores/mongodb/bson.h"
#include "service/util/mutex.h"

namespace rowlark::service::stores::mongodb {

namespace {

using errors::Code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCreateError = "创建Mongo客户端错误: ";
constexpr std::string_view kPingError = "Mongo客户端Ping错误: ";
// Returned by Acquire and PingAlone once the client is closed, and by a second Close.
constexpr std::string_view kDisconnected = "mongo: client is disconnected";
constexpr int32_t kServerCodeMaxTimeExpired = 50;
// The driver's own socket timeout (300 s) outlasts any job; a server that stops answering fails
// the operation after this unless the connection string sets socketTimeoutMS.
constexpr int32_t kDefaultSocketTimeoutMs = 30000;
constexpr int32_t kServerCodeNamespaceNotFound = 26;

// Called by the driver: a line that cannot be written is lost, never thrown through C code.
void LogFromDriver(mongoc_log_level_t level, const char* domain, const char* message,
                   void*) noexcept {
  try {
    // Error and critical share one level, as do message and info; trace has no case of its own and
    // is dropped by the default.
    switch (level) {
      case MONGOC_LOG_LEVEL_ERROR:
      case MONGOC_LOG_LEVEL_CRITICAL:
        logger::Errorf("mongoc {}: {}", domain, message);
        break;
      case MONGOC_LOG_LEVEL_WARNING:
        logger::Warnf("mongoc {}: {}", domain, message);
        break;
      case MONGOC_LOG_LEVEL_MESSAGE:
      case MONGOC_LOG_LEVEL_INFO:
        logger::Infof("mongoc {}: {}", domain, message);
        break;
      case MONGOC_LOG_LEVEL_DEBUG:
        logger::Debugf("mongoc {}: {}", domain, message);
        break;
      default:
        break;
    }
  } catch (...) {
  }
}

// The driver's global state is set up once per process and torn down at exit.
void InitDriverOnce() {
  static std::once_flag once;
  // A second caller on another thread returns only once the first has finished the setup, so no
  // driver call can run ahead of mongoc_init.
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogFromDriver, nullptr);
    std::atexit([] { mongoc_cleanup(); });
  });
}

// Counts the failure in the metrics and picks a code. The domain is tested before the code, so a
// network failure is kUnavailable whatever its number; a server that gave up on maxTimeMS gives
// kTimeout, and the rest kUnknown. Call it once per failed driver call, and not for outcomes that
// count as success, or the metric drifts.
Error DriverError(const bson_error_t& e) {
  ops::metrics::MongoDBError();
  Code code = Code::kUnknown;
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM)
    code = Code::kUnavailable;
  else if (e.code == kServerCodeMaxTimeExpired)
    code = Code::kTimeout;
  return Error(e.message, code);
}

using UriPtr = Owned<mongoc_uri_t, mongoc_uri_destroy>;
using CollectionPtr = Owned<mongoc_collection_t, mongoc_collection_destroy>;
using CursorPtr = Owned<mongoc_cursor_t, mongoc_cursor_destroy>;
using ClientPtr = Owned<mongoc_client_t, mongoc_client_destroy>;
using DatabasePtr = Owned<mongoc_database_t, mongoc_database_destroy>;

// One libmongoc pool. Destroyed (closing its connections and its monitoring) when the last
// borrowed client has been pushed back and nobody holds it.
struct Pool {
  mongoc_client_pool_t* pool = nullptr;
  ~Pool() {
    if (pool) mongoc_client_pool_destroy(pool);
  }
};

// Builds a pool from the URI, which the driver copies, so the caller keeps its own. A failure here
// is reported as a bad argument and is not counted as a driver error.
Result<std::shared_ptr<Pool>> NewPool(const mongoc_uri_t* uri, uint64_t pool_size) {
  bson_error_t error{};
  auto p = std::make_shared<Pool>();
  p->pool = mongoc_client_pool_new_with_error(uri, &error);
  if (!p->pool) return Fail(error.message, Code::kInvalidArgument);
  // Has to be set before a client is popped. With version 2, errors sent by the server get their
  // own domain, apart from those raised in the driver.
  mongoc_client_pool_set_error_api(p->pool, MONGOC_ERROR_API_VERSION_2);
  // Zero means unlimited, which becomes the largest int32: 0 and 5000000000 both give 2147483647,
  // while 20 stays 20.
  const uint64_t max = pool_size == 0 ? std::numeric_limits<int32_t>::max()
                                      : std::min<uint64_t>(pool_size, std::numeric_limits<int32_t>::max());
  mongoc_client_pool_max_size(p->pool, static_cast<uint32_t>(max));
  return p;
}

// True when the topology holds a server that the client's reads can go to. Writes need the same
// kinds of server as primary reads.
bool HasUsableServer(mongoc_client_t* client) {
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client);
  const bool primaryOnly =
      prefs == nullptr || mongoc_read_prefs_get_mode(prefs) == MONGOC_READ_PRIMARY;
  size_t n = 0;
  // A snapshot of what the monitoring knows at this moment; no server is contacted. The caller
  // owns the array and must free it.
  mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(client, &n);
  bool usable = false;
  for (size_t i = 0; i < n && !usable; ++i) {
    // The text belongs to the description, so it is compared before the array is destroyed.
    std::string_view type = mongoc_server_description_type(sds[i]);
    // A secondary counts only when the read preference is something other than primary. A replica
    // set in the middle of an election, with secondaries alone, is therefore usable for
    // secondaryPreferred but not for primary.
    usable = type == "Standalone" || type == "Mongos" || type == "RSPrimary" ||
             type == "LoadBalancer" || (!primaryOnly && type == "RSSecondary");
  }
  mongoc_server_descriptions_destroy_all(sds, n);
  return usable;
}

// True when the server answers a ping before `bound` is done (at most 1 s). Asked through a
// client of its own whose connect, socket and server-selection timeouts are cut to that time:
// the pool's clients would wait for the pool's socket timeout.
bool Answers(const Context& bound, const mongoc_uri_t* uri) {
  if (bound.Done()) return false;
  auto left = bound.Remaining();
  // Rounded up and kept within 1 to 1000 ms: 250 ms left gives 250, 3 s gives 1000, 0.2 ms gives
  // 1, and a context without a deadline gives 1000.
  const int32_t ms = static_cast<int32_t>(std::clamp<int64_t>(
      left ? std::chrono::ceil<std::chrono::milliseconds>(*left).count() : 1000, 1, 1000));
  UriPtr probe_uri(mongoc_uri_copy(uri));
  if (!probe_uri) return false;
  for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SOCKETTIMEOUTMS,
                             MONGOC_URI_SERVERSELECTIONTIMEOUTMS}) {
    if (!mongoc_uri_set_option_as_int32(probe_uri.get(), option, ms)) return false;
  }
  ClientPtr client(mongoc_client_new_from_uri(probe_uri.get()));
  if (!client) return false;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  // The driver fills the reply on failure too, so it is destroyed either way.
  bson_t reply;
  bson_error_t error{};
  const bool answered =
      mongoc_client_command_simple(client.get(), "admin", cmd, nullptr, &reply, &error);
  bson_destroy(&reply);
  bson_destroy(cmd);
  return answered;
}

// The driver waits up to serverSelectionTimeoutMS for a usable server whatever the caller's
// deadline; waiting here first, in short steps, keeps that wait inside the context.
Status AwaitUsableServer(const Context& ctx, mongoc_client_t* client) {
  // Without a deadline there is nothing to keep to, and the driver's own server selection timeout
  // applies.
  if (!ctx.Deadline()) return {};
  auto pause = std::chrono::milliseconds(5);
  // The pool's background monitoring updates the topology while this loop sleeps. The pauses run
  // 5, 10, 20, 40, 80 and then 100 ms, so a server that is already known costs no wait and a
  // missing one is asked about ten times a second.
  while (!HasUsableServer(client)) {
    if (!ctx.SleepFor(pause)) {
      auto err = ctx.Err();
      return Fail(Error(fmt::format("server selection: no usable server before the deadline: {}",
                                    err ? err->Message() : "context done"),
                        err ? err->code() : Code::kTimeout));
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return {};
}

// Null becomes an empty document, which as a filter matches every document in the collection.
Result<Bson> JsonDoc(const json::Value& v) {
  if (v.is_null()) return Bson();
  return ToBson(v);
}

// Options every read command shares: the context's deadline as maxTimeMS.
Result<json::Value> ReadOpts(const Context& ctx) {
  json::Value opts = json::Value::object();
  if (auto rem = ctx.Remaining()) {
    // Rounded up, because MongoDB reads a maxTimeMS of 0 as no limit: 0.4 ms left is sent as 1.
    // When nothing is left the read fails here, before a client is borrowed.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
    if (ms <= 0) return Fail(ctx.Cause());
    opts["maxTimeMS"] = static_cast<int64_t>(ms);
  }
  return opts;
}

// Reads a count from a reply. FromBson gives numbers as doubles, hence the cast back, which is
// exact up to 2^53. A missing or non-numeric member reads as 0.
int64_t Int(const json::Value& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
}

// The driver's reply carries upsertedId only when an upsert inserted a document, so upserted_id
// otherwise keeps its default. An object id arrives here as its hexadecimal text.
UpdateResult ToUpdateResult(const json::Value& reply) {
  UpdateResult r;
  r.matched_count = Int(reply, "matchedCount");
  r.modified_count = Int(reply, "modifiedCount");
  r.upserted_count = Int(reply, "upsertedCount");
  if (auto it = reply.find("upsertedId"); it != reply.end()) r.upserted_id = *it;
  return r;
}

// A document with an "_id": the given one, or a new object id in front.
json::Value WithID(const json::Value& doc, json::Value& id_out) {
  if (auto it = doc.find("_id"); it != doc.end()) {
    id_out = *it;
    return doc;
  }
  std::string hex = NewObjectID();
  // The caller gets the id as plain text, while the stored document gets a real object id through
  // the $oid form. Both come from the same hex string.
  id_out = hex;
  json::Value copy = doc;
  copy["_id"] = json::Value{{"$oid", hex}};
  return copy;
}

}  // namespace

// The state behind Client. uri and options are filled before the reaper starts and only read
// afterwards, which is why they need no lock; the guarded members are shared by operations, reaper
// and Close.
struct Client::Impl {
  UriPtr uri;
  Options options;

  Mutex mu;
  CondVar cv;
  std::shared_ptr<Pool> pool GUARDED_BY(mu);  // null until first use and after an idle close
  std::optional<Context> release_bound GUARDED_BY(mu);  // see BoundRelease
  std::shared_ptr<Pool> left_open GUARDED_BY(mu);       // a pool Close could not close in time
  // Counts leases, including those still waiting for a free client. While it is above 0 the reaper
  // leaves the pool alone and Close waits.
  int in_use GUARDED_BY(mu) = 0;
  Clock::time_point last_used GUARDED_BY(mu) = Clock::now();
  bool closed GUARDED_BY(mu) = false;
  // Runs only when maxConnIdle is above zero, so check joinable before joining.
  std::thread reaper;

  ~Impl() {
    {
      // Setting closed under the lock and notifying wakes the reaper out of its wait. The join
      // follows after the lock is released, since the reaper must take mu again to see the flag
      // and leave its loop.
      MutexLock lock(mu);
      closed = true;
      cv.NotifyAll();
    }
    if (reaper.joinable()) reaper.join();
    // Closing it now would wait on the server that did not answer: the process's end closes it.
    if (left_open) new std::shared_ptr<Pool>(std::move(left_open));
  }

  // Parks a pool that cannot be closed in time. Holding a reference here means that a late
  // borrower's release is not the last one, so the pool is not destroyed on that borrower's
  // thread.
  void LeaveOpen(std::shared_ptr<Pool> p) {
    MutexLock lock(mu);
    left_open = std::move(p);
  }

  // Closes the pool once every connection has been idle for maxConnIdle. libmongoc keeps pooled
  // connections forever, so the whole pool is recycled when nothing has used it for that long.
  void ReapIdle() {
    const auto idle = options.maxConnIdle;
    // Wakes at least once a second, or more often for a shorter limit. With maxConnIdle at 60 s
    // the pool is closed roughly 60 to 61 s after the last release.
    const auto tick = std::min<Clock::duration>(idle, std::chrono::seconds(1));
    MutexLock lock(mu);
    while (!closed) {
      cv.WaitFor(lock, tick);
      // Each wake-up checks everything again, because a release, a close or a spurious wake-up can
      // all end the wait early.
      if (closed || !pool || in_use > 0 || Clock::now() - last_used < idle) continue;
      // The pool is taken out under the lock but destroyed without it, since closing connections
      // can take time. An Acquire that arrives meanwhile finds pool null and builds a new one.
      auto old = std::move(pool);
      lock.unlock();
      old.reset();
      lock.lock();
    }
  }

  // A borrowed client, pushed back when the lease ends.
  class Lease {
   public:
    Lease(Impl* impl, std::shared_ptr<Pool> pool, mongoc_client_t* client)
        : impl_(impl), pool_(std::move(pool)), client_(client) {}
    // The source is left with a null impl_, so its destructor does nothing; otherwise the client
    // would be pushed back twice and in_use lowered twice.
    Lease(Lease&& o) noexcept
        : impl_(std::exchange(o.impl_, nullptr)), pool_(std::move(o.pool_)),
          client_(std::exchange(o.client_, nullptr)) {}
    Lease(const Lease&) = delete;
    // The order matters. The client goes back first, while the pool is surely alive; then this
    // reference is dropped; only then is the borrower count lowered. Once in_use reaches 0, no
    // lease holds the pool and whoever closes it has the last reference. Impl must not be touched
    // after Release, as a waiting Close may then go on.
    ~Lease() {
      if (!impl_) return;
      if (client_) mongoc_client_pool_push(pool_->pool, client_);
      pool_.reset();
      impl_->Release();
    }
    mongoc_client_t* get() const { return client_; }
    void Hold(mongoc_client_t* client) { client_ = client; }

   private:
    Impl* impl_;
    std::shared_ptr<Pool> pool_;
    mongoc_client_t* client_;
  };

  // Restarts the idle clock and wakes Close, which may be waiting for in_use to reach 0.
  void Release() {
    MutexLock lock(mu);
    --in_use;
    last_used = Clock::now();
    cv.NotifyAll();
  }

  // Lends a client together with a share in its pool. It fails when the context is done, the
  // client is closed, the pool cannot be built, or no client or usable server turns up before the
  // deadline.
  Result<Lease> Acquire(const Context& ctx) {
    if (ctx.Done()) return Fail(ctx.Cause());
    std::shared_ptr<Pool> p;
    {
      MutexLock lock(mu);
      if (closed) return Fail(std::string(kDisconnected), Code::kUnavailable);
      if (!pool) {
        // Built under the lock, so two operations that both find no pool cannot create one each.
        // On failure in_use has not been raised yet, so there is nothing to undo.
        auto np = NewPool(uri.get(), options.poolSize);
        if (!np) return std::unexpected(np.error());
        pool = std::move(*np);
      }
      p = pool;
      ++in_use;
    }
    mongoc_client_pool_t* raw = p->pool;
    // Created before a client is popped, so each return below lowers in_use again through the
    // destructor. With a null client there is nothing to push back.
    Lease lease(this, std::move(p), nullptr);
    mongoc_client_t* c = mongoc_client_pool_try_pop(raw);
    // All pool slots are borrowed: wait for one, as long as the context allows.
    auto pause = std::chrono::milliseconds(1);
    // try_pop does not block, unlike the driver's plain pop, so the context can end the wait.
    // Pauses double from 1 ms to 16 ms and then stay at 20 ms.
    while (!c) {
      if (!ctx.SleepFor(pause)) return Fail(ctx.Cause());
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
      c = mongoc_client_pool_try_pop(raw);
    }
    lease.Hold(c);
    // On failure the lease ends here and the client goes back to the pool.
    if (auto usable = AwaitUsableServer(ctx, c); !usable) return std::unexpected(usable.error());
    return lease;
  }

  // The driver takes names as C strings: one holding a NUL byte would name another database or
  // collection, cut there.
  static Status WholeNames(std::string_view db, std::string_view collection = {}) {
    if (db.find('\0') != std::string_view::npos || collection.find('\0') != std::string_view::npos) {
      return Fail("a database or collection name holds a NUL byte", errors::Code::kInvalidArgument);
    }
    return {};
  }

  // Runs `f(collection)` with a borrowed client's collection handle.
  template <typename F>
  auto WithCollection(const Context& ctx, std::string_view db, std::string_view collection, F&& f)
      -> decltype(f(static_cast<mongoc_collection_t*>(nullptr))) {
    // Checked before Acquire, so a bad name takes no pool slot.
    if (auto whole = WholeNames(db, collection); !whole) return std::unexpected(whole.error());
    auto lease = Acquire(ctx);
    if (!lease) return std::unexpected(lease.error());
    // A string_view need not end in a NUL byte, so the names are copied into strings for the C
    // calls.
    const std::string d(db), c(collection);
    // Declared after the lease, so the handle is destroyed before its client returns to the pool.
    // A cursor that f opens must likewise end within f.
    CollectionPtr coll(mongoc_client_get_collection(lease->get(), d.c_str(), c.c_str()));
    return f(coll.get());
  }
};

namespace {

// Reads a cursor to its end into memory. It is all or nothing: a conversion failure, a finished
// context or a driver error drops the documents read so far.
Result<std::vector<json::Value>> Drain(const Context& ctx, mongoc_cursor_t* cursor) {
  std::vector<json::Value> out;
  const bson_t* doc = nullptr;
  // The driver sends the query on the first call, so even a rejected filter shows up only after
  // this loop. The document belongs to the cursor and is valid until the next call, hence the
  // conversion straight away.
  while (mongoc_cursor_next(cursor, &doc)) {
    auto v = FromBson(*doc);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    if (ctx.Done()) return Fail(ctx.Cause());
  }
  bson_error_t error{};
  // next returns false both at the end and on failure; only this call tells them apart.
  if (mongoc_cursor_error(cursor, &error)) return std::unexpected(DriverError(error));
  return out;
}

// Runs a write that fills `reply`, and hands back the reply as JSON.
template <typename F>
Result<json::Value> WriteReply(F&& write) {
  // Left uninitialized for the driver to fill, which it does on failure too. The write passed in
  // must therefore hand this reply to a driver call, or the destroy below would act on garbage.
  bson_t reply;
  bson_error_t error{};
  const bool ok = write(&reply, &error);
  Result<json::Value> out = ok ? FromBson(reply) : std::unexpected(DriverError(error));
  bson_destroy(&reply);
  return out;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Status Client::Ping(const Context& ctx) {
  auto reply = RunCommand(ctx, "admin", json::Value{{"ping", 1}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Checks the server without the pool, so it works while all pooled clients are borrowed. It is not
// counted in in_use, and Close does not wait for it.
Status Client::PingAlone(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Cause());
  UriPtr uri;
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) return Fail(std::string(kDisconnected), Code::kUnavailable);
    uri.reset(mongoc_uri_copy(impl_->uri.get()));
  }
  // Server selection (connect and handshake) and the command each get half of the time left.
  const auto left = ctx.Remaining().value_or(std::chrono::seconds(10));
  // With 3 s left each half is 1500 ms, and without a deadline the assumed 10 s give 5000 ms. The
  // lower bound of 1 covers a single millisecond left, whose half would be 0.
  const auto half = std::clamp<int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count() / 2, 1, INT32_MAX);
  for (const char* option : {MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                             MONGOC_URI_SOCKETTIMEOUTMS}) {
    if (!mongoc_uri_set_option_as_int32(uri.get(), option, static_cast<int32_t>(half)))
      return Fail("mongo ping: cannot apply the timeouts", Code::kInvalidArgument);
  }
  bson_error_t error{};
  Owned<mongoc_client_t, mongoc_client_destroy> client(
      mongoc_client_new_from_uri_with_error(uri.get(), &error));
  if (!client) return std::unexpected(DriverError(error));
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  auto cmd = ToBson(json::Value{{"ping", 1}});
  if (!cmd) return std::unexpected(cmd.error());
  auto reply = WriteReply([&](bson_t* r, bson_error_t* e) {
    return mongoc_client_command_simple(client.get(), "admin", cmd->get(), nullptr, r, e);
  });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The id is sent as text and so matches string _id values. To look up an object id, call FindOne
// with {"_id": {"$oid": "<24 hex>"}}.
Result<json::Value> Client::FindByID(const Context& ctx, std::string_view db,
                                     std::string_view collection, std::string_view id) {
  return FindOne(ctx, db, collection, json::Value{{"_id", std::string(id)}});
}

Result<json::Value> Client::FindOne(const Context& ctx, std::string_view db,
                                    std::string_view collection, const json::Value& filter,
                                    const FindOptions& options) {
  FindOptions one = options;
  // Overrides the caller's limit, which also makes Find ask for a single batch.
  one.limit = 1;
  auto docs = Find(ctx, db, collection, filter, one);
  if (!docs) return std::unexpected(docs.error());
  // An empty result is an error here, while Find returns an empty list for the same filter.
  if (docs->empty()) return Fail(std::string(kNoDocuments), Code::kNotFound);
  return std::move(docs->front());
}

Result<std::vector<json::Value>> Client::Find(const Context& ctx, std::string_view db,
                                              std::string_view collection,
                                              const json::Value& filter,
                                              const FindOptions& options) {
  // Options, filter and sort are all converted before a client is borrowed, so bad input fails
  // without taking a pool slot.
  auto opts = ReadOpts(ctx);
  if (!opts) return std::unexpected(opts.error());
  if (options.projection) (*opts)["projection"] = *options.projection;
  if (options.sort) (*opts)["sort"] = *options.sort;
  // Zero or negative skip and limit are not sent, which means no skipping and no limit.
  if (options.skip > 0) (*opts)["skip"] = options.skip;
  if (options.limit > 0) (*opts)["limit"] = options.limit;
  // Tells the server to close its cursor after the first batch, since one document needs no
  // second.
  if (options.limit == 1) (*opts)["singleBatch"] = true;
  auto f = JsonDoc(filter.is_null() ? json::Value::object() : filter);
  if (!f) return std::unexpected(f.error());
  auto o = ToBson(*opts);
  if (!o) return std::unexpected(o.error());
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) {
    CursorPtr cursor(mongoc_collection_find_with_opts(coll, f->get(), o->get(), nullptr));
    return Drain(ctx, cursor.get());
  });
}

Result<std::vector<json::Value>> Client::Aggregate(const Context& ctx, std::string_view db,
                                                   std::string_view collection,
                                                   const json::Value& pipeline,
                                                   const AggregateOptions& options) {
  auto opts = ReadOpts(ctx);
  if (!opts) return std::unexpected(opts.error());
  if (options.allowDiskUse) (*opts)["allowDiskUse"] = true;
  // The pipeline must be a JSON list; its stages reach the driver as a BSON array.
  auto p = ToBsonArray(pipeline);
  if (!p) return std::unexpected(p.error());
  auto o = ToBson(*opts);
  if (!o) return std::unexpected(o.error());
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) {
    CursorPtr cursor(
        mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, p->get(), o->get(), nullptr));
    return Drain(ctx, cursor.get());
  });
}

Result<int64_t> Client::Count(const Context& ctx, std::string_view db, std::string_view collection,
                              const json::Value& filter) {
  auto opts = ReadOpts(ctx);
  if (!opts) return std::unexpected(opts.error());
  auto f = JsonDoc(filter.is_null() ? json::Value::object() : filter);
  if (!f) return std::unexpected(f.error());
  auto o = ToBson(*opts);
  if (!o) return std::unexpected(o.error());
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Result<int64_t> {
    bson_error_t error{};
    int64_t n = mongoc_collection_count_documents(coll, f->get(), o->get(), nullptr, nullptr, &error);
    // The driver returns -1 on failure, so 0 is a genuine empty count.
    if (n < 0) return std::unexpected(DriverError(error));
    return n;
  });
}

Result<InsertOneResult> Client::InsertOne(const Context& ctx, std::string_view db,
                                          std::string_view collection, const json::Value& document) {
  // Tested before WithID, which looks up and adds members and so needs an object.
  if (!document.is_object()) return Fail("mongo: a document must be an object", Code::kInvalidArgument);
  InsertOneResult result;
  auto doc = ToBson(WithID(document, result.inserted_id));
  if (!doc) return std::unexpected(doc.error());
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Result<InsertOneResult> {
    auto reply = WriteReply([&](bson_t* r, bson_error_t* e) {
      return mongoc_collection_insert_one(coll, doc->get(), nullptr, r, e);
    });
    if (!reply) return std::unexpected(reply.error());
    // The id was settled before sending, but it is handed back only once the driver reports
    // success.
    return result;
  });
}

// Converts all documents before sending, so one bad entry stops the whole call with nothing
// stored. The insert itself is ordered, the driver's default: if the third of five fails on the
// server, the first two stay stored and the caller gets the error without the ids.
Result<InsertManyResult> Client::InsertMany(const Context& ctx, std::string_view db,
                                            std::string_view collection,
                                            const json::Value& documents) {
  if (!documents.is_array() || documents.empty())
    return Fail("mongo: InsertMany needs a non-empty list of documents", Code::kInvalidArgument);
  InsertManyResult result;
  std::vector<Bson> docs;
  // Held as void pointers: bson_t's alignment attribute does not survive as a template argument.
  std::vector<const void*> ptrs;
  for (const auto& d : documents) {
    if (!d.is_object()) return Fail("mongo: a document must be an object", Code::kInvalidArgument);
    json::Value id;
    auto b = ToBson(WithID(d, id));
    if (!b) return std::unexpected(b.error());
    // Pushed in input order, so inserted_ids[i] belongs to documents[i].
    result.inserted_ids.push_back(std::move(id));
    docs.push_back(std::move(*b));
  }
  // Taken once docs has stopped growing. The pointers are only borrowed; docs owns the documents
  // and must outlive the insert.
  for (const auto& b : docs) ptrs.push_back(b.get());
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Result<InsertManyResult> {
    auto reply = WriteReply([&](bson_t* r, bson_error_t* e) {
      return mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(ptrs.data()),
                                           ptrs.size(), nullptr, r, e);
    });
    if (!reply) return std::unexpected(reply.error());
    return result;
  });
}

namespace {

enum class UpdateKind { kOne, kMany, kReplace };

// Shared by the two updates and the replacement, which differ only in the driver call. A null
// filter becomes an empty one: UpdateMany then changes every document, and UpdateOne or ReplaceOne
// whichever the server finds first.
Result<UpdateResult> RunUpdate(Client::Impl& impl, const Context& ctx, std::string_view db,
                               std::string_view collection, const json::Value& filter,
                               const json::Value& update, const UpdateOptions& options,
                               UpdateKind kind) {
  auto f = JsonDoc(filter.is_null() ? json::Value::object() : filter);
  if (!f) return std::unexpected(f.error());
  // An array is an update pipeline, an object either update operators or a replacement document.
  auto u = update.is_array() ? ToBsonArray(update) : ToBson(update);
  if (!u) return std::unexpected(u.error());
  auto o = ToBson(json::Value{{"upsert", options.upsert}});
  if (!o) return std::unexpected(o.error());
  return impl.WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Result<UpdateResult> {
    auto reply = WriteReply([&](bson_t* r, bson_error_t* e) {
      switch (kind) {
        case UpdateKind::kOne:
          return mongoc_collection_update_one(coll, f->get(), u->get(), o->get(), r, e);
        case UpdateKind::kMany:
          return mongoc_collection_update_many(coll, f->get(), u->get(), o->get(), r, e);
        case UpdateKind::kReplace:
          return mongoc_collection_replace_one(coll, f->get(), u->get(), o->get(), r, e);
      }
      // Not reached, as the three kinds return above. A new kind needs its own case, because
      // WriteReply expects a reply filled by the driver.
      return false;
    });
    if (!reply) return std::unexpected(reply.error());
    return ToUpdateResult(*reply);
  });
}

// A null filter counts as an empty one, so with many set it deletes every document in the
// collection.
Result<DeleteResult> RunDelete(Client::Impl& impl, const Context& ctx, std::string_view db,
                               std::string_view collection, const json::Value& filter, bool many) {
  auto f = JsonDoc(filter.is_null() ? json::Value::object() : filter);
  if (!f) return std::unexpected(f.error());
  return impl.WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Result<DeleteResult> {
    auto reply = WriteReply([&](bson_t* r, bson_error_t* e) {
      return many ? mongoc_collection_delete_many(coll, f->get(), nullptr, r, e)
                  : mongoc_collection_delete_one(coll, f->get(), nullptr, r, e);
    });
    if (!reply) return std::unexpected(reply.error());
    return DeleteResult{Int(*reply, "deletedCount")};
  });
}

}  // namespace

Result<UpdateResult> Client::UpdateOne(const Context& ctx, std::string_view db,
                                       std::string_view collection, const json::Value& filter,
                                       const json::Value& update, const UpdateOptions& options) {
  return RunUpdate(*impl_, ctx, db, collection, filter, update, options, UpdateKind::kOne);
}

Result<UpdateResult> Client::UpdateMany(const Context& ctx, std::string_view db,
                                        std::string_view collection, const json::Value& filter,
                                        const json::Value& update, const UpdateOptions& options) {
  return RunUpdate(*impl_, ctx, db, collection, filter, update, options, UpdateKind::kMany);
}

Result<UpdateResult> Client::ReplaceOne(const Context& ctx, std::string_view db,
                                        std::string_view collection, const json::Value& filter,
                                        const json::Value& replacement,
                                        const UpdateOptions& options) {
  return RunUpdate(*impl_, ctx, db, collection, filter, replacement, options, UpdateKind::kReplace);
}

Result<DeleteResult> Client::DeleteOne(const Context& ctx, std::string_view db,
                                       std::string_view collection, const json::Value& filter) {
  return RunDelete(*impl_, ctx, db, collection, filter, false);
}

Result<DeleteResult> Client::DeleteMany(const Context& ctx, std::string_view db,
                                        std::string_view collection, const json::Value& filter) {
  return RunDelete(*impl_, ctx, db, collection, filter, true);
}

// Sends a command as given. MongoDB takes the first member as the command's name, so the caller
// must put it there. The context bounds the wait for a client and a server; a time limit on the
// command itself, such as maxTimeMS, has to be part of the command.
Result<json::Value> Client::RunCommand(const Context& ctx, std::string_view db,
                                       const json::Value& command) {
  if (auto whole = Impl::WholeNames(db); !whole) return std::unexpected(whole.error());
  auto cmd = ToBson(command);
  if (!cmd) return std::unexpected(cmd.error());
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  const std::string d(db);
  return WriteReply([&](bson_t* r, bson_error_t* e) {
    // This driver call does not apply the client's read preference by itself, so it is passed in.
    // It is also the one AwaitUsableServer checked against.
    return mongoc_client_command_simple(lease->get(), d.c_str(), cmd->get(),
                                        mongoc_client_get_read_prefs(lease->get()), r, e);
  });
}

Status Client::DropCollection(const Context& ctx, std::string_view db, std::string_view collection) {
  return impl_->WithCollection(ctx, db, collection, [&](mongoc_collection_t* coll) -> Status {
    bson_error_t error{};
    if (mongoc_collection_drop_with_opts(coll, nullptr, &error)) return {};
    // Dropping a collection that does not exist counts as success, so the call can be repeated. It
    // returns ahead of DriverError and thus stays out of the error metric.
    if (error.code == kServerCodeNamespaceNotFound || std::strstr(error.message, "ns not found"))
      return {};
    return std::unexpected(DriverError(error));
  });
}

Status Client::DropDatabase(const Context& ctx, std::string_view db) {
  if (auto whole = Impl::WholeNames(db); !whole) return std::unexpected(whole.error());
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  const std::string d(db);
  DatabasePtr database(mongoc_client_get_database(lease->get(), d.c_str()));
  bson_error_t error{};
  const bool ok = mongoc_database_drop_with_opts(database.get(), nullptr, &error);
  // The handle uses the lease's client, so it is released before that client goes back.
  database.reset();
  if (!ok) return std::unexpected(DriverError(error));
  return {};
}

// Sets the limit that Close reads when it starts, so it must be called before Close.
void Client::BoundRelease(Context ctx) {
  MutexLock lock(impl_->mu);
  impl_->release_bound = std::move(ctx);
}

// True after a Close that ended in kTimeout, as both of its timeout paths park the pool.
bool Client::LeftOpen() const {
  MutexLock lock(impl_->mu);
  return impl_->left_open != nullptr;
}

// Stops lending clients, waits for the borrowed ones, then destroys the pool. With a bound from
// BoundRelease it gives up in time and leaves the connections open instead; without one it waits
// until the last operation ends. Only the first call does this work; later ones fail as
// disconnected.
Status Client::Close() {
  std::shared_ptr<Pool> pool;
  std::optional<Context> bound;
  int borrowed = 0;
  {
    MutexLock lock(impl_->mu);
    if (impl_->closed) return Fail(std::string(kDisconnected), Code::kUnavailable);
    impl_->closed = true;
    impl_->cv.NotifyAll();
    bound = impl_->release_bound;
    auto idle = [&]() REQUIRES(impl_->mu) { return impl_->in_use == 0; };
    if (!bound) {
      impl_->cv.Wait(lock, idle);
    } else {
      (void)WaitUntilDone(*bound, impl_->cv, lock, idle);
    }
    // Read under the same lock as the wait, so the count matches what the wait ended on. It is
    // above 0 only when the bound ran out first.
    borrowed = impl_->in_use;
    pool = std::move(impl_->pool);
  }
  // Done after mu is released, because the reaper needs it to wake up and see closed.
  if (impl_->reaper.joinable()) impl_->reaper.join();
  if (borrowed > 0) {
    // The borrowers still hold the pool; the last of them would close it. Kept here instead, so
    // that none of them closes it while the process ends.
    impl_->LeaveOpen(std::move(pool));
    return Fail(fmt::format("{} operation(s) still waiting on the server when the stop's time ran "
                            "out; the connections are left to the process's end",
                            borrowed),
                Code::kTimeout);
  }
  // Destroying a pool talks to the server, so a bounded close probes it first. The check is
  // skipped when no pool exists, as after an idle close, or when no bound was set.
  if (pool && bound && !Answers(*bound, impl_->uri.get())) {
    impl_->LeaveOpen(std::move(pool));
    return Fail("the server did not answer within the stop's time; the connections are left to "
                "the process's end",
                Code::kTimeout);
  }
  // With no borrowers left this is the last reference, so the connections close here, on the
  // calling thread.
  pool.reset();
  return {};
}

Result<Options> Options::From(const config::Mongo& settings) {
  if (settings.HeartbeatInterval == 0)
    return Fail(fmt::format("{}HeartbeatInterval must be at least 1 second", kCreateError),
                Code::kInvalidArgument);
  Options o;
  o.uri = settings.Addr;
  o.poolSize = settings.PoolSize;
  o.heartbeat = std::chrono::seconds(settings.HeartbeatInterval);
  // In seconds; zero leaves the idle recycling off, because NewClient then starts no reaper.
  o.maxConnIdle = std::chrono::seconds(settings.MaxConnIdleTime);
  return o;
}

Result<std::shared_ptr<Client>> NewClient(const Options& options) {
  InitDriverOnce();
  auto create_error = [](std::string_view cause) {
    return Fail(fmt::format("{}{}", kCreateError, cause), Code::kInvalidArgument);
  };
  // Repeats the check in Options::From for options that were filled in by hand.
  if (options.heartbeat < std::chrono::seconds(1))
    return create_error("HeartbeatInterval must be at least 1 second");
  bson_error_t error{};
  UriPtr uri(mongoc_uri_new_with_error(options.uri.c_str(), &error));
  if (!uri) return create_error(error.message);
  // The same limit as in NewPool, here for the URI: 0 or anything above INT32_MAX becomes
  // INT32_MAX.
  const int32_t max_pool = options.poolSize == 0 || options.poolSize > uint64_t(INT32_MAX)
                               ? INT32_MAX
                               : static_cast<int32_t>(options.poolSize);
  const auto heartbeat_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.heartbeat);
  // Only the socket timeout yields to the connection string. The pool size and heartbeat below
  // overwrite what the string says.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS) &&
      !mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
                                      kDefaultSocketTimeoutMs))
    return create_error("cannot apply the socket timeout");
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, max_pool) ||
      !mongoc_uri_set_option_as_int32(
          uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS,
          static_cast<int32_t>(std::min<int64_t>(heartbeat_ms.count(), INT32_MAX))))
    return create_error("cannot apply the pool size or heartbeat interval");
  // Built now so that bad TLS or authentication options fail here rather than on first use.
  auto pool = NewPool(uri.get(), options.poolSize);
  if (!pool) return create_error(pool.error().Message());

  auto impl = std::make_unique<Client::Impl>();
  // Kept for the client's lifetime: Acquire builds a fresh pool from it after an idle close, and
  // PingAlone and Close's probe copy it.
  impl->uri = std::move(uri);
  impl->options = options;
  {
    MutexLock lock(impl->mu);  // no other thread yet; the analysis wants it stated
    impl->pool = std::move(*pool);
  }
  if (options.maxConnIdle.count() > 0) {
    Client::Impl* raw = impl.get();
    // Started last, since the thread reads options and pool at once. The raw pointer stays valid
    // when the unique_ptr moves on, and ~Impl joins the thread before the members go.
    impl->reaper = std::thread([raw] { raw->ReapIdle(); });
  }
  return std::make_shared<Client>(std::move(impl));
}

Result<Component<std::shared_ptr<Client>>> NewMongoDB(const config::Mongo& settings) {
  auto options = Options::From(settings);
  if (!options) return std::unexpected(options.error());
  auto client = NewClient(*options);
  if (!client) return std::unexpected(client.error());
  // The background context has no deadline, so an unreachable server is given up on by the
  // driver's own timeouts. On failure the client is closed, and the ping's error is the one
  // reported.
  if (auto st = (*client)->Ping(Context::Background()); !st) {
    (void)(*client)->Close();
    return std::unexpected(st.error().Wrap(kPingError));
  }
  // Copied before *client is moved into the component. The cleanup's own reference keeps the
  // client alive until it has run, even if the other holders are gone.
  std::shared_ptr<Client> c = *client;
  Cleanup cleanup = [c] {
    if (auto st = c->Close(); !st) logger::Errorf("mongo close error: {}", st.error().Message());
  };
  return Component<std::shared_ptr<Client>>{std::move(*client), std::move(cleanup)};
}

}  // namespace rowlark::service::stores::mongodb

// The process's one MongoDB client: a libmongoc client pool shared by every thread, and the thin
// document operations the rest of the service uses (find, aggregate, count, insert, update,
// delete) on generic JSON values (conversion rules in bson.h). Every operation borrows a pooled
// connection for its duration; the Client is safe for concurrent use.
//
// Contexts: an operation that starts on a done context fails at once with the context's error;
// a deadline is passed to the server as maxTimeMS where the command takes one, is checked between
// cursor batches, and bounds the wait for a free pooled connection and for a usable server.
// Without a deadline, server selection is bounded by the driver's serverSelectionTimeoutMS (30 s
// unless the connection string says otherwise). A server that stops answering fails the
// operation after socketTimeoutMS: 30 s unless the connection string says otherwise (the pooled
// driver offers no per-operation socket deadline).
//
// Threads: with MaxConnIdleTime set, one idle reaper per Client, started at construction, stopped
// and joined by Disconnect (the cleanup) or the destructor. libmongoc's pool runs its own monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

// The error text of a find-one that matched nothing (code errors::Code::kNotFound).
inline constexpr std::string_view kNoDocuments = "mongo: no documents in result";

struct FindOptions {
  std::optional<json::Value> projection;
  std::optional<json::Value> sort;
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

struct AggregateOptions {
  bool allowDiskUse = true;
};

struct UpdateOptions {
  bool upsert = false;
};

struct InsertOneResult {
  json::Value inserted_id;  // the document's "_id" (given, or a new object id as hex text)
};

struct InsertManyResult {
  std::vector<json::Value> inserted_ids;
};

struct UpdateResult {
  int64_t matched_count = 0;
  int64_t modified_count = 0;
  int64_t upserted_count = 0;
  json::Value upserted_id;  // null unless a document was inserted
};

struct DeleteResult {
  int64_t deleted_count = 0;
};

// Client options derived from the Mongo settings; later ones override the connection string.
struct Options {
  std::string uri;                        // standard MongoDB connection string
  uint64_t poolSize = 0;                  // connections per server; 0: no upper bound
  std::chrono::seconds heartbeat{10};     // between the driver's checks of each server; >= 1 s
  std::chrono::seconds maxConnIdle{0};    // a pooled connection idle longer is closed; 0: never

  // The options of the Mongo settings. HeartbeatInterval 0 gives the driver no interval to work
  // with and is refused: "创建Mongo客户端错误: HeartbeatInterval must be at least 1 second".
  [[nodiscard]] static Result<Options> From(const config::Mongo& settings);
};

class Client {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The "ping" command with the client's read preference.
  [[nodiscard]] Status Ping(const Context& ctx);
  // The "ping" command on a connection of its own, for readiness: the connect, server selection
  // and socket timeouts come from `ctx`'s deadline (10 s without one), so a server that stops
  // answering fails it in time. It borrows nothing from the pool, so Close never waits for it.
  [[nodiscard]] Status PingAlone(const Context& ctx);

  // The document whose "_id" equals `id` (a text, compared as a text). No match: kNoDocuments.
  [[nodiscard]] Result<json::Value> FindByID(const Context& ctx, std::string_view db,
                                             std::string_view collection, std::string_view id);
  // The first document matching `filter`. No match: kNoDocuments.
  [[nodiscard]] Result<json::Value> FindOne(const Context& ctx, std::string_view db,
                                            std::string_view collection, const json::Value& filter,
                                            const FindOptions& options = {});
  [[nodiscard]] Result<std::vector<json::Value>> Find(const Context& ctx, std::string_view db,
                                                      std::string_view collection,
                                                      const json::Value& filter,
                                                      const FindOptions& options = {});
  // `pipeline` is a list of stage objects.
  [[nodiscard]] Result<std::vector<json::Value>> Aggregate(const Context& ctx, std::string_view db,
                                                           std::string_view collection,
                                                           const json::Value& pipeline,
                                                           const AggregateOptions& options = {});
  [[nodiscard]] Result<int64_t> Count(const Context& ctx, std::string_view db,
                                      std::string_view collection, const json::Value& filter);

  // A document without "_id" gets a new object id (stored as an object id).
  [[nodiscard]] Result<InsertOneResult> InsertOne(const Context& ctx, std::string_view db,
                                                  std::string_view collection,
                                                  const json::Value& document);
  [[nodiscard]] Result<InsertManyResult> InsertMany(const Context& ctx, std::string_view db,
                                                    std::string_view collection,
                                                    const json::Value& documents);
  // `update` holds update operators ({"$set": ...}) or is a pipeline list.
  [[nodiscard]] Result<UpdateResult> UpdateOne(const Context& ctx, std::string_view db,
                                               std::string_view collection,
                                               const json::Value& filter, const json::Value& update,
                                               const UpdateOptions& options = {});
  [[nodiscard]] Result<UpdateResult> UpdateMany(const Context& ctx, std::string_view db,
                                                std::string_view collection,
                                                const json::Value& filter,
                                                const json::Value& update,
                                                const UpdateOptions& options = {});
  [[nodiscard]] Result<UpdateResult> ReplaceOne(const Context& ctx, std::string_view db,
                                                std::string_view collection,
                                                const json::Value& filter,
                                                const json::Value& replacement,
                                                const UpdateOptions& options = {});
  [[nodiscard]] Result<DeleteResult> DeleteOne(const Context& ctx, std::string_view db,
                                               std::string_view collection,
                                               const json::Value& filter);
  [[nodiscard]] Result<DeleteResult> DeleteMany(const Context& ctx, std::string_view db,
                                                std::string_view collection,
                                                const json::Value& filter);

  // Any database command; the server's reply document.
  [[nodiscard]] Result<json::Value> RunCommand(const Context& ctx, std::string_view db,
                                               const json::Value& command);
  // Drops a collection; a collection that does not exist is not an error.
  [[nodiscard]] Status DropCollection(const Context& ctx, std::string_view db,
                                      std::string_view collection);
  [[nodiscard]] Status DropDatabase(const Context& ctx, std::string_view db);

  // Closes every pooled connection. Further operations fail. Waits for borrowed connections;
  // with a release bound (BoundRelease) only until it is done, and then only when the server
  // answers within it: closing sends the server a last command, which a hung server would hold
  // for the whole socket timeout. What could not be closed in time is left to the process's end
  // (LeftOpen) and Close reports it.
  [[nodiscard]] Status Close();

  // The stop's bound on Close: cancelled or past its deadline, Close waits no longer.
  void BoundRelease(Context ctx);
  // True when Close had to leave connections open for the process's end.
  bool LeftOpen() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the client without contacting the server (no connection is opened until first use).
// An invalid connection string fails with "创建Mongo客户端错误: %+v".
[[nodiscard]] Result<std::shared_ptr<Client>> NewClient(const Options& options);

// The start-up constructor: builds the client and pings the server ("Mongo客户端Ping错误: %+v"
// after the server-selection timeout). The cleanup closes the client and logs a failure as
// "mongo close error: %s".
[[nodiscard]] Result<Component<std::shared_ptr<Client>>> NewMongoDB(const config::Mongo& settings);

}  // namespace rowlark::service::stores::mongodb

// The data-access object for stored records. QueryExt names the database (the project's) and the
// collection of each operation and hands the work to the pipeline operations and the MongoDB
// client; the plain functions below take an already chosen collection. Nothing here keeps state:
// the object holds only shared, thread-safe clients, so every operation may run on any thread.
// Each operation is written once and works on the collection its Where names ("report" unless
// another is named).
// Errors of the driver and of the stage builders are returned with their text unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/event_handler.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/mongodb/pipeline/pipeline.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"

namespace rowlark::app::model {

namespace json = service::json;
namespace mongodb = service::stores::mongodb;
using service::Context;

// The collection of the operations that name no table.
inline constexpr std::string_view kReportCollection = "report";

// Messages of the uniqueness checks ("%s" is the name or the id).
inline constexpr std::string_view kErrNameTaken = "名称{}已被占用";
inline constexpr std::string_view kErrRecordNameTaken = "查询工作表记录名称{}已被占用";
inline constexpr std::string_view kErrIDTaken = "编号{}已被占用";
inline constexpr std::string_view kErrFoundIDType = "查询到相关查询工作表记录.id格式类型不正确";

// A count and the documents found (the list is empty, never absent, when nothing matched).
template <typename T>
struct Found {
  int64_t Count = 0;
  std::vector<T> Documents;
};

// --- functions on a chosen collection ---

// Runs a stage list; the documents have "_id" written "id". Returns their number.
[[nodiscard]] Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll,
                                           std::vector<json::Value>& result,
                                           const json::Value& stages);
// Runs a stage list and hands each document to `decode` (Status(const json::Value&, T&)) for a
// new element of `result`. Returns 0.
template <typename T, typename Decode>
[[nodiscard]] Result<int64_t> FindPipelineStruct(const Context& ctx,
                                                 const mongodb::Collection& coll,
                                                 std::vector<T>& result,
                                                 const json::Value& stages, Decode decode) {
  std::vector<json::Value> documents;
  if (auto found = mongodb::FindPipeline(ctx, coll, documents, stages); !found) {
    return std::unexpected(found.error());
  }
  std::vector<T> decoded;
  decoded.reserve(documents.size());
  for (const auto& document : documents) {
    T item{};
    if (auto read = decode(document, item); !read) return std::unexpected(read.error());
    decoded.push_back(std::move(item));
  }
  result = std::move(decoded);
  return 0;
}
[[nodiscard]] Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll,
                                        const json::Value& stages);
// FindFilterOld / FindFilterLimitOld; the count they return.
[[nodiscard]] Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll,
                                    std::vector<json::Value>& result, json::Value& options);
[[nodiscard]] Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll,
                                         std::vector<json::Value>& result, json::Value& options);
[[nodiscard]] Status Get(const Context& ctx, const mongodb::Collection& coll, json::Value& result,
                         std::string_view id);
// Gives a document without "_id" and "id" a new object id (as its 24-hex text), then saves it
// with "id" written "_id".
[[nodiscard]] Status Create(const Context& ctx, const mongodb::Collection& coll,
                            json::Value document);
[[nodiscard]] Status Update(const Context& ctx, const mongodb::Collection& coll,
                            std::string_view id, const json::Value& fields);
[[nodiscard]] Status UpdateAll(const Context& ctx, const mongodb::Collection& coll,
                               const json::Value& fields);
[[nodiscard]] Status Replace(const Context& ctx, const mongodb::Collection& coll,
                             std::string_view id, const json::Value& document);
[[nodiscard]] Status Delete(const Context& ctx, const mongodb::Collection& coll,
                            std::string_view id);
[[nodiscard]] Status DeleteMany(const Context& ctx, const mongodb::Collection& coll,
                                const json::Value& condition);
// `update` holds update operators.
[[nodiscard]] Status UpdateMany(const Context& ctx, const mongodb::Collection& coll,
                                const json::Value& condition, const json::Value& update);
[[nodiscard]] Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll,
                                          const json::Value& condition, const json::Value& update,
                                          const mongodb::UpdateOptions& options);

// --- the data-access object ---

// Where an operation of QueryExt works: the project's database and a collection, "report" unless
// another is named ({dbName} or {dbName, tableName}).
struct Where {
  Where(const std::convertible_to<std::string_view> auto& db,  // NOLINT
        std::string_view table = kReportCollection)
      : dbName(db), tableName(table) {}
  std::string_view dbName;
  std::string_view tableName;
};

struct QueryExt {
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<service::stores::redisdb::Client> RedisDB;

  Result<Found<json::Value>> Query(const Context& ctx, Where where, json::Value options) const;
  Result<Found<json::Value>> QueryLimit(const Context& ctx, Where where, json::Value options) const;
  Result<json::Value> Get(const Context& ctx, Where where, std::string_view id) const;
  Status Create(const Context& ctx, Where where, json::Value document) const;
  Status Update(const Context& ctx, Where where, std::string_view id,
                const json::Value& fields) const;
  Status UpdateAll(const Context& ctx, Where where, const json::Value& fields) const;
  Result<Found<json::Value>> FindPipeline(const Context& ctx, Where where,
                                          const json::Value& stages) const;
  // Count is always 0.
  Result<Found<entity::EventHandlerMongo>> FindPipelineHandler(const Context& ctx, Where where,
                                                               const json::Value& stages) const;
  // `collection` names database and collection itself.
  Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& collection,
                            const json::Value& stages) const;
  Status Replace(const Context& ctx, Where where, std::string_view id,
                 const json::Value& document) const;
  Status Delete(const Context& ctx, Where where, std::string_view id) const;
  Status DeleteMany(const Context& ctx, Where where, const json::Value& condition) const;
  // Inserts the documents as they are (no "id" conversion) in one call.
  Result<mongodb::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, Where where,
                                                           const json::Value& documents) const;
  Status UpdateMany(const Context& ctx, Where where, const json::Value& condition,
                    const json::Value& update) const;
  Status UpdateManyWithOption(const Context& ctx, Where where, const json::Value& condition,
                              const json::Value& update,
                              const mongodb::UpdateOptions& options) const;

  // Uniqueness of a record's "name" and "id" in "report"; `id` is the id of the record being
  // edited, empty for a new record.
  Status CheckName(const Context& ctx, std::string_view dbName, const json::Value& document,
                   std::string_view id) const;
  Status CheckID(const Context& ctx, std::string_view dbName, const json::Value& document,
                 std::string_view id) const;

  // The collection `name` of database `dbName` on DB.
  mongodb::Collection CollectionOf(std::string_view dbName, std::string_view name) const;
  mongodb::Collection CollectionOf(Where where) const {
    return CollectionOf(where.dbName, where.tableName);
  }
};

// For the start-up wiring: the object on the two shared store clients.
[[nodiscard]] std::shared_ptr<QueryExt> NewQueryExt(
    std::shared_ptr<mongodb::Client> db, std::shared_ptr<service::stores::redisdb::Client> redis);

}  // namespace rowlark::app::model

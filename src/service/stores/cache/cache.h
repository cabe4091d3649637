// Read-through cache of platform records in Redis, filled from MongoDB. A Redis hash per project
// and collection ("<project>/<collection>") holds each record as JSON text under its id; a lock
// hash ("<project>/<collection>/lock") gets the field 0 when the record is first written. Records
// are cached with every "_id" member (at any depth) renamed "id"; a record missing from MongoDB is
// cached as "{}". Entries never expire and are never refreshed here.
//
// Stateless functions over the shared Redis and MongoDB clients; safe for concurrent use. Two jobs
// filling the same record at once both write the same text, each in one MULTI/EXEC transaction.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::redisdb {
class Client;
}
namespace rowlark::service::stores::mongodb {
class Client;
}

namespace rowlark::service::stores::cache {

// "<project>/<tableName>" and "<project>/<tableName>/lock".
std::string RecordKey(std::string_view project, std::string_view table_name);
std::string LockKey(std::string_view project, std::string_view table_name);

// The record's JSON text: from the hash when present, otherwise read from MongoDB (database
// `project`, collection `table_name`, "_id" equal to `id` as text), written to the cache and
// returned. Redis errors other than "redis: nil", MongoDB errors other than "no document" and
// JSON errors are returned unchanged; a failed cache write is "更新缓存数据错误, <cause>".
[[nodiscard]] Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli,
                                          mongodb::Client& mongo_client, std::string_view project,
                                          std::string_view table_name, std::string_view id);

// Writes `data` as the record's JSON text: HSETNX of the lock field and HMSET of the record field
// in one transaction. Errors: "序列化数据错误, ", "增加缓存数据锁错误, ", "更新缓存数据错误, ",
// "提交更新缓存数据事务错误, " each followed by the cause's message.
[[nodiscard]] Status Update(const Context& ctx, redisdb::Client& cli, std::string_view project,
                            std::string_view table_name, std::string_view id,
                            const json::Value& data);

// GetByDB, then the text decoded with the service's JSON codec into `result`.
[[nodiscard]] Status Get(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
                         std::string_view project, std::string_view table_name,
                         std::string_view id, json::Value& result);

// The same into a record that nlohmann can read from a JSON value (from_json / get_to); a value
// of the wrong shape is an error (kInvalidArgument) carrying the decoder's message.
template <typename T>
  requires(!std::is_same_v<T, json::Value>)
[[nodiscard]] Status Get(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
                         std::string_view project, std::string_view table_name,
                         std::string_view id, T& result) {
  json::Value value;
  if (auto st = Get(ctx, cli, mongo_client, project, table_name, id, value); !st) return st;
  try {
    value.get_to(result);
  } catch (const std::exception& e) {
    return Fail(e.what(), errors::Code::kInvalidArgument);
  }
  return {};
}

}  // namespace rowlark::service::stores::cache

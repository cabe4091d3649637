#include "service/stores/cache/cache.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "service/ops/metrics.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/mongodb/pipeline/keys.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::service::stores::cache {

namespace {

constexpr std::string_view kMarshalError = "序列化数据错误, ";
constexpr std::string_view kLockError = "增加缓存数据锁错误, ";
constexpr std::string_view kUpdateError = "更新缓存数据错误, ";
constexpr std::string_view kCommitError = "提交更新缓存数据事务错误, ";

// The lock field's value: written once, read by nothing in this service.
constexpr std::string_view kLockValue = "0";

// Writes the record's text and its lock field in one MULTI/EXEC transaction.
Status WriteText(const Context& ctx, redisdb::Client& cli, std::string_view project,
                 std::string_view table_name, std::string_view id, const std::string& text) {
  auto tx = cli.TxPipeline();
  const std::string field(id);
  if (auto st = tx->HSetNX(LockKey(project, table_name), field, std::string(kLockValue)); !st)
    return Fail(st.error().Wrap(kLockError));
  if (auto st = tx->HMSet(RecordKey(project, table_name), {{field, text}}); !st)
    return Fail(st.error().Wrap(kUpdateError));
  if (auto r = tx->Exec(ctx); !r) return Fail(r.error().Wrap(kCommitError));
  return {};
}

// What a lookup found: the cached text, or on a miss the record read from MongoDB together with
// the text just written for it.
struct Found {
  std::string text;
  std::optional<json::Value> filled;
};

Result<Found> Read(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
                   std::string_view project, std::string_view table_name, std::string_view id) {
  auto cached = cli.HGet(ctx, RecordKey(project, table_name), std::string(id));
  if (cached) {
    ops::metrics::CacheHit();
    return Found{std::move(*cached), std::nullopt};
  }
  if (!redisdb::IsNil(cached.error())) return std::unexpected(cached.error());

  json::Value record = json::Value::object();
  auto found = mongo_client.FindByID(ctx, project, table_name, id);
  if (found) {
    record = std::move(*found);
    mongodb::ConvertKeyUnderlineID(record);
  } else if (found.error().code() != errors::Code::kNotFound) {
    return std::unexpected(found.error());
  }
  auto text = json::Marshal(record);
  if (!text) return std::unexpected(text.error());
  // The same text Update would write; serialised once.
  if (auto st = WriteText(ctx, cli, project, table_name, id, *text); !st)
    return Fail(st.error().Wrap(kUpdateError));
  ops::metrics::CacheFill();
  return Found{std::move(*text), std::move(record)};
}

// The decoded values of the cached texts this thread read last. Every job reads its definition,
// which changes rarely, and decoding depends on nothing but the text: a text equal to a kept one
// gets a copy of its value instead of being parsed again. Small and per thread, so no lock; texts
// beyond kMaxText are always decoded.
class RecentDecodes {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxText = 32 * 1024;

  const json::Value* Find(std::string_view text) const {
    for (const Entry& e : entries_) {
      if (e.used && e.text == text) return &e.value;
    }
    return nullptr;
  }

  void Keep(std::string_view text, const json::Value& value) {
    if (text.size() > kMaxText) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.text.assign(text);
    e.value = value;
    e.used = true;
  }

 private:
  struct Entry {
    std::string text;
    json::Value value;
    bool used = false;
  };
  std::array<Entry, kEntries> entries_;
  size_t next_ = 0;
};

thread_local RecentDecodes recentDecodes;

}  // namespace

std::string RecordKey(std::string_view project, std::string_view table_name) {
  return fmt::format("{}/{}", project, table_name);
}

std::string LockKey(std::string_view project, std::string_view table_name) {
  return fmt::format("{}/{}/lock", project, table_name);
}

Result<std::string> GetByDB(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
                            std::string_view project, std::string_view table_name,
                            std::string_view id) {
  auto found = Read(ctx, cli, mongo_client, project, table_name, id);
  if (!found) return std::unexpected(found.error());
  return std::move(found->text);
}

Status Update(const Context& ctx, redisdb::Client& cli, std::string_view project,
              std::string_view table_name, std::string_view id, const json::Value& data) {
  auto text = json::Marshal(data);
  if (!text) return Fail(text.error().Wrap(kMarshalError));
  return WriteText(ctx, cli, project, table_name, id, *text);
}

Status Get(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
           std::string_view project, std::string_view table_name, std::string_view id,
           json::Value& result) {
  auto found = Read(ctx, cli, mongo_client, project, table_name, id);
  if (!found) return std::unexpected(found.error());
  // A record just read from MongoDB is used as it is; only a cached text needs decoding.
  if (found->filled) {
    result = std::move(*found->filled);
    return {};
  }
  if (const json::Value* kept = recentDecodes.Find(found->text)) {
    result = *kept;
    return {};
  }
  auto value = json::Unmarshal(found->text);
  if (!value) return std::unexpected(value.error());
  recentDecodes.Keep(found->text, *value);
  result = std::move(*value);
  return {};
}

}  // namespace rowlark::service::stores::cache

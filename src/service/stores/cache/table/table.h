// The worksheet definitions' cache: the record cache of cache.h on the collection "table".
// Stateless; safe for concurrent use.
#pragma once

#include <string_view>

#include "service/stores/cache/cache.h"

namespace rowlark::service::stores::cache::table {

inline constexpr std::string_view kTableName = "table";

[[nodiscard]] inline Status Get(const Context& ctx, redisdb::Client& cli,
                                mongodb::Client& mongo_client, std::string_view project,
                                std::string_view id, json::Value& result) {
  return cache::Get(ctx, cli, mongo_client, project, kTableName, id, result);
}

template <typename T>
[[nodiscard]] Status Get(const Context& ctx, redisdb::Client& cli, mongodb::Client& mongo_client,
                         std::string_view project, std::string_view id, T& result) {
  return cache::Get(ctx, cli, mongo_client, project, kTableName, id, result);
}

}  // namespace rowlark::service::stores::cache::table

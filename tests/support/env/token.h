// The platform's access token of a project, stored where the service reads it (the Redis hash
// "authToken"), valid until 2100. For tests that run jobs against the REST double.
#pragma once

#include <string>
#include <vector>

#include "service/stores/redisdb/client.h"

namespace rowlark::testing {

inline bool StoreToken(const std::string& redisAddr, const std::string& project) {
  service::config::Redis settings;
  settings.Addrs = std::vector<std::string>{redisAddr};
  auto redis = service::stores::redisdb::NewRedisDB(settings);
  if (!redis) return false;
  const std::string token = R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})";
  const bool stored =
      redis->component->HSet(service::Context::Background(), "authToken", {{project, token}})
          .has_value();
  redis->cleanup();
  return stored;
}

}  // namespace rowlark::testing

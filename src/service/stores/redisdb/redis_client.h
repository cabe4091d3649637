// The two implementations of Client: RedisClient (one server) and RedisClusterClient (a Redis
// Cluster, keys routed by hash slot, MOVED and ASK followed). Both are safe for concurrent use.
// Most code should hold a Client from NewRedisDB; these types are for code that must choose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/stores/redisdb/client.h"
#include "service/stores/redisdb/pool.h"

namespace rowlark::service::stores::redisdb {

class Backend;
class ClusterBackend;

// The operations of Client, each built into a command and handed to a Backend.
class CommandClient : public Client {
 public:
  explicit CommandClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  Result<int64_t> Del(const Context& ctx, const Keys& keys) override;
  Result<int64_t> Exists(const Context& ctx, const Keys& keys) override;
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const Fields& fields) override;
  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override;
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx,
                                                     const std::string& key) override;
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const Fields& fields) override;
  Result<bool> HMSet(const Context& ctx, const std::string& key,
                     const FieldValues& values) override;
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const FieldValues& values) override;
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                          Expiry expiry) override;
  Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                     Expiry expiry) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  Result<std::string> Ping(const Context& ctx) override;
  Status Close() override;

 protected:
  std::shared_ptr<Backend> backend_;
};

class RedisClient final : public CommandClient {
 public:
  RedisClient(std::string addr, ConnOptions options);
};

class RedisClusterClient final : public CommandClient {
 public:
  // `seeds`: any nodes of the cluster; the slot map is read from the first that answers, on the
  // first command.
  RedisClusterClient(std::vector<std::string> seeds, ConnOptions options);

  // Reads the slot map again.
  [[nodiscard]] Status ReloadSlots(const Context& ctx);
  // The master currently believed to serve `key` ("" before the map is loaded).
  std::string NodeForKey(const std::string& key) const;

 private:
  std::shared_ptr<ClusterBackend> cluster_;
};

}  // namespace rowlark::service::stores::redisdb

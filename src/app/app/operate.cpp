/*
 * Records the metrics known at start-up and, when an address is configured, starts the operations
 * server with one check each for the gateway, Redis and MongoDB. An empty address gives a
 * successful result that holds a null pointer, so callers must test both the result and the
 * pointer.
 */
#include "app/app/operate.h"

#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/ops/metrics.h"

namespace rowlark::app {

Result<std::unique_ptr<service::ops::Server>> StartOps(
    const service::config::Ops& settings, std::string_view version,
    std::shared_ptr<service::gateway::Client> gateway,
    std::shared_ptr<service::stores::redisdb::Client> redis,
    std::shared_ptr<service::stores::mongodb::Client> mongo) {
  namespace metrics = service::ops::metrics;
  metrics::SetBuildInfo(version);
  metrics::KnownActivationStatuses(service::gateway::StatusNames());
  // A named vector, because the views passed on the next line point into its strings.
  const std::vector<std::string> services = service::api::ServiceSegments();
  metrics::KnownRestServices(std::vector<std::string_view>(services.begin(), services.end()));
  if (settings.Addr.empty()) return std::unique_ptr<service::ops::Server>();
  // Each check captures its client's shared pointer by value, which keeps the client alive as long
  // as the check exists.
  std::vector<service::ops::Check> checks = {
      {.name = "gateway",
       .run = [gateway](const service::Context& ctx) { return gateway->CheckContact(ctx, kGatewayWindow); },
       .every = kGatewayCheckInterval},
      {.name = "redis",
       .run = [redis](const service::Context& ctx) -> Status {
         // Ping returns a value on success; only its error matters here, so the result is narrowed
         // to a Status.
         if (auto pong = redis->Ping(ctx); !pong) return std::unexpected(pong.error());
         return {};
       },
       .every = kStoreCheckInterval},
      {.name = "mongodb",
       .run = [mongo](const service::Context& ctx) { return mongo->PingAlone(ctx); },
       .every = kStoreCheckInterval},
  };
  return service::ops::Server::Start({.addr = settings.Addr}, std::move(checks));
}

}  // namespace rowlark::app

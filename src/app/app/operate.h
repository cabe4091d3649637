// What operators get from a running service: the health, readiness and metrics endpoint, and the
// drain of the jobs in hand before the components are released. Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "service/config/settings.h"
#include "service/errors/error.h"
#include "service/gateway/zeebe.h"
#include "service/ops/server.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::app {

// Readiness wants an activation request or another answer of the gateway within this window.
inline constexpr std::chrono::seconds kGatewayWindow{30};
// The gateway check costs nothing while activations reach it, so it runs often; each check has
// its own thread and its own deadline (2 s), so one hung peer delays no other.
inline constexpr std::chrono::seconds kGatewayCheckInterval{1};
inline constexpr std::chrono::seconds kStoreCheckInterval{5};

// The endpoint when `settings.Addr` is set (else null), checking the gateway's activations (or
// asking it for its topology when none reached it lately) and pinging Redis and MongoDB. The
// build info and the label values known in advance are recorded either way.
[[nodiscard]] Result<std::unique_ptr<service::ops::Server>> StartOps(
    const service::config::Ops& settings, std::string_view version,
    std::shared_ptr<service::gateway::Client> gateway,
    std::shared_ptr<service::stores::redisdb::Client> redis,
    std::shared_ptr<service::stores::mongodb::Client> mongo);

}  // namespace rowlark::app

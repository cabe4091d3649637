// Start-up wiring, the composition root: builds every component from its own settings section and
// its dependencies in a fixed order and hands back the object graph with one cleanup that releases
// the components newest first. Main thread only.
#pragma once

#include <memory>

#include "app/bll/query_ext.h"
#include "service/api/client.h"
#include "service/config/config.h"
#include "service/context/cleanup.h"
#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/gateway/zeebe.h"
#include "service/mq/mq.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::app {

namespace settings = service::config;

struct Injector {
  std::shared_ptr<bll::QueryExt> QueryExtBll;
};

// Providers: each takes its settings section and its dependencies, nothing else.
[[nodiscard]] Result<service::Component<std::shared_ptr<service::flow::js::Engine>>> InitEngine(
    const settings::Script& script);
[[nodiscard]] Result<service::Component<std::shared_ptr<service::stores::mongodb::Client>>>
InitMongoDB(const settings::Mongo& mongo);
[[nodiscard]] Result<service::Component<std::shared_ptr<service::stores::redisdb::Client>>>
InitRedisDB(const settings::Redis& redis);
[[nodiscard]] Result<service::Component<std::shared_ptr<service::gateway::Client>>>
InitZBCClient(const settings::Zeebe& zeebe);
[[nodiscard]] Result<service::Component<std::shared_ptr<service::mq::MQ>>> InitMQ(
    const settings::MQ& mq, const settings::MQTT& mqtt, const settings::RabbitMQ& rabbit);
// Opens no connection; "http" and 60 seconds stand in for an empty Schema and a Timeout of 0.
[[nodiscard]] Result<std::shared_ptr<service::api::Client>> InitAPIClient(
    const settings::API& api, const settings::APIServices& services,
    std::shared_ptr<service::stores::redisdb::Client> redis);

// Order: the ECMAScript engine, MongoDB, Redis, the gateway, the message queue, the data-access
// object, the REST client, the business object. A failure releases what was built before it,
// newest first, and returns the provider's error. The cleanup releases the message queue, the
// gateway (joining the handler threads), Redis, MongoDB and the engine, in that order; the
// returned Injector keeps every component alive until it is destroyed.
[[nodiscard]] Result<service::Component<Injector>> BuildInjector(const service::config::Config& c);

}  // namespace rowlark::app

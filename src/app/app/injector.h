// Start-up wiring: builds every component from the configuration in a fixed order and hands back
// the object graph with one cleanup that releases the components newest first. Main thread only.
#pragma once

#include <memory>

#include "app/bll/query_ext.h"
#include "service/api/client.h"
#include "service/context/cleanup.h"
#include "service/errors/error.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/zeebe.h"

namespace rowlark::app {

struct Injector {
  std::shared_ptr<bll::QueryExt> QueryExtBll;
};

// Providers: each reads its settings from config::C.
[[nodiscard]] Result<service::Component<std::shared_ptr<service::init::mongodb::Client>>> InitMongoDB();
[[nodiscard]] Result<service::Component<std::shared_ptr<service::init::redisdb::Client>>> InitRedisDB();
[[nodiscard]] Result<service::Component<std::shared_ptr<service::init::zeebe::Client>>> InitZBCClient();
[[nodiscard]] Result<service::Component<std::shared_ptr<service::init::mq::MQ>>> InitMQ();
// Cannot fail: the REST client opens no connection until a request is made.
std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::init::redisdb::Client> redis);

// A failure releases what was built before it, newest first, and returns the constructor's error.
// The cleanup releases the message queue, the gateway, Redis and MongoDB, in that order.
[[nodiscard]] Result<service::Component<Injector>> BuildInjector();

}  // namespace rowlark::app

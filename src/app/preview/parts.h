// The service's parts a command of rowlark-preview runs on, built from the run's configuration
// record with the service's own providers, in the service's order (the engine, MongoDB, Redis, the
// REST client). Main thread only.
#pragma once

#include <memory>

#include "service/config/config.h"
#include "service/api/client.h"
#include "service/context/cleanup.h"
#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::app::preview {

class RunParts {
 public:
  // `stores`: open the configured MongoDB and Redis (else neither is built); `tokensFromRedis`:
  // the REST client reads the projects' tokens through that Redis. The error is worded for the
  // person who ran the command.
  [[nodiscard]] static Result<std::unique_ptr<RunParts>> Build(const service::config::Config& config, bool stores,
                                                              bool tokensFromRedis);
  // The REST client first, then Redis, MongoDB and the engine.
  ~RunParts();
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  service::flow::js::Engine* engine() const { return engine_.component.get(); }
  service::stores::mongodb::Client* mongo() const { return mongo_.component.get(); }
  service::stores::redisdb::Client* redis() const { return redis_.component.get(); }
  service::api::Client* api() const { return api_.get(); }

 private:
  RunParts() = default;
  service::Component<std::shared_ptr<service::flow::js::Engine>> engine_;
  service::Component<std::shared_ptr<service::stores::mongodb::Client>> mongo_;
  service::Component<std::shared_ptr<service::stores::redisdb::Client>> redis_;
  std::shared_ptr<service::api::Client> api_;
};

}  // namespace rowlark::app::preview

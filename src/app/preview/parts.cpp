/*
 * Starts the engine, the optional stores and the REST client in turn, and tears them down in the
 * opposite order. A provider's failure ends Build with a message that names the part.
 */
#include "app/preview/parts.h"

#include "app/app/injector.h"

namespace rowlark::app::preview {

Result<std::unique_ptr<RunParts>> RunParts::Build(const service::config::Config& config, bool stores,
                                                  bool tokensFromRedis) {
  // Filled in as the parts come up, so an early return destroys it and the destructor releases
  // what was already started.
  std::unique_ptr<RunParts> parts(new RunParts());
  auto engine = InitEngine(config.Script);
  if (!engine) return Fail("the ECMAScript engine cannot start: " + engine.error().Message());
  parts->engine_ = std::move(*engine);
  if (stores) {
    auto mongo = InitMongoDB(config.Mongo);
    if (!mongo) return Fail("the configured MongoDB cannot be used: " + mongo.error().Message());
    parts->mongo_ = std::move(*mongo);
    auto redis = InitRedisDB(config.Redis);
    if (!redis) return Fail("the configured Redis cannot be used: " + redis.error().Message());
    parts->redis_ = std::move(*redis);
  }
  auto api = InitAPIClient(config.API, config.APIServices, tokensFromRedis ? parts->redis_.component : nullptr);
  if (!api) return Fail("the REST client cannot be built: " + api.error().Message());
  parts->api_ = std::move(*api);
  return parts;
}

RunParts::~RunParts() {
  api_.reset();
  // Without `stores` this cleanup and MongoDB's were not set, so each is tested first.
  if (redis_.cleanup) redis_.cleanup();
  if (mongo_.cleanup) mongo_.cleanup();
  if (engine_.cleanup) engine_.cleanup();
}

}  // namespace rowlark::app::preview

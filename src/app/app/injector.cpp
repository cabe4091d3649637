/*
 * Builds the service's object graph step by step and pairs it with a single cleanup. BuildInjector
 * calls one provider per component and pushes each cleanup it gets onto a CleanupStack. If a later
 * step fails, the stack runs at once and the error is returned; on success its contents move into
 * the cleanup handed to the caller. The order of the pushes therefore fixes the order of release.
 */
#include "app/app/injector.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service/logger/logger.h"

namespace rowlark::app {
namespace {

using service::Cleanup;

// The cleanups of the components built so far, run newest first. Each release is noted at debug
// level so the order can be seen from outside.
class CleanupStack {
 public:
  // Push right after the component is built: a failure in between would leave it out of the
  // release.
  void Push(std::string name, Cleanup c) { stack_.emplace_back(std::move(name), std::move(c)); }
  void RunAll() {
    Run(stack_);
    stack_.clear();
  }
  // Moves the entries into the returned closure, so the stack's own destruction releases nothing
  // and the caller decides when the cleanups run.
  Cleanup Release() {
    return [stack = std::move(stack_)] { Run(stack); };
  }

 private:
  using Entries = std::vector<std::pair<std::string, Cleanup>>;
  // Static, because the closure made by Release runs it after the CleanupStack itself is gone.
  static void Run(const Entries& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // An empty cleanup is skipped, but its component is still logged. The logger must therefore
      // be open until the last entry has run.
      if (it->second) it->second();
      service::logger::Debugf("已释放组件: {}", it->first);
    }
  }
  Entries stack_;
};

}  // namespace

Result<service::Component<std::shared_ptr<service::flow::js::Engine>>> InitEngine(
    const settings::Script& script) {
  return service::flow::js::NewEngine(script);
}

Result<service::Component<std::shared_ptr<service::stores::mongodb::Client>>> InitMongoDB(
    const settings::Mongo& mongo) {
  return service::stores::mongodb::NewMongoDB(mongo);
}

Result<service::Component<std::shared_ptr<service::stores::redisdb::Client>>> InitRedisDB(
    const settings::Redis& redis) {
  return service::stores::redisdb::NewRedisDB(redis);
}

Result<service::Component<std::shared_ptr<service::gateway::Client>>> InitZBCClient(
    const settings::Zeebe& zeebe) {
  auto zb = service::gateway::NewZeebe(zeebe);
  // The prefix tells a gateway failure apart in the start-up error; the other providers pass their
  // errors on unchanged.
  if (!zb) return std::unexpected(zb.error().Wrap("创建流程引擎客户端错误: "));
  return zb;
}

Result<service::Component<std::shared_ptr<service::mq::MQ>>> InitMQ(
    const settings::MQ& mq, const settings::MQTT& mqtt, const settings::RabbitMQ& rabbit) {
  return service::mq::NewMQ(mq, mqtt, rabbit);
}

Result<std::shared_ptr<service::api::Client>> InitAPIClient(
    const settings::API& api, const settings::APIServices& services,
    std::shared_ptr<service::stores::redisdb::Client> redis) {
  auto client =
      service::api::NewClient(std::move(redis), service::api::Config::From(api, services));
  if (!client) return std::unexpected(client.error());
  // Hands on the bare component, which is why BuildInjector pushes no cleanup for the API client.
  return std::move(client->component);
}

Result<service::Component<Injector>> BuildInjector(const service::config::Config& c) {
  CleanupStack built;
  // Every step after the first releases what was built when it fails.
  auto failed = [&built](const Error& e) -> Result<service::Component<Injector>> {
    built.RunAll();
    return std::unexpected(e);
  };

  // The engine serves the handler threads, so it is released only after the gateway, whose
  // cleanup joins them.
  auto engine = InitEngine(c.Script);
  // Nothing is on the stack yet, so this error needs no release.
  if (!engine) return std::unexpected(engine.error());
  built.Push("js", engine->cleanup);

  auto mongo = InitMongoDB(c.Mongo);
  if (!mongo) return failed(mongo.error());
  built.Push("mongodb", mongo->cleanup);

  auto redis = InitRedisDB(c.Redis);
  if (!redis) return failed(redis.error());
  built.Push("redis", redis->cleanup);

  auto zb = InitZBCClient(c.Zeebe);
  // For example, a failure here releases redis, mongodb and js, in that order.
  if (!zb) return failed(zb.error());
  built.Push("zeebe", zb->cleanup);

  auto mq = InitMQ(c.MQ, c.MQTT, c.RabbitMQ);
  if (!mq) return failed(mq.error());
  built.Push("mq", mq->cleanup);

  auto model = model::NewQueryExt(mongo->component, redis->component);

  auto api = InitAPIClient(c.API, c.APIServices, redis->component);
  if (!api) return failed(api.error());

  auto bll = bll::QueryExt::New(bll::Deps{
      .QueryExtModel = std::move(model),
      .Mq = mq->component,
      .APIClient = std::move(*api),
      .RedisDB = redis->component,
      .DB = mongo->component,
      .ZBClient = zb->component,
      .Engine = engine->component,
      .Jobs = service::flow::JobOptions::From(c.Zeebe),
  });
  if (!bll) return failed(bll.error());

  // The business object holds shared references to the components, so they stay in memory after
  // the cleanup has run, until the Injector goes.
  return service::Component<Injector>{Injector{std::move(*bll)}, built.Release()};
}

}  // namespace rowlark::app

#include "app/app/injector.h"

#include <algorithm>
#include <vector>

#include "app/config/config.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"

namespace rowlark::app {
namespace {

using config::C;
using service::Cleanup;

// The cleanups of the components built so far, run newest first. Each release is noted at debug
// level so the order can be seen from outside.
class CleanupStack {
 public:
  void Push(std::string name, Cleanup c) { stack_.emplace_back(std::move(name), std::move(c)); }
  void RunAll() {
    Run(stack_);
    stack_.clear();
  }
  Cleanup Release() {
    return [stack = std::move(stack_)] { Run(stack); };
  }

 private:
  using Entries = std::vector<std::pair<std::string, Cleanup>>;
  static void Run(const Entries& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->second) it->second();
      service::logger::Debugf("已释放组件: {}", it->first);
    }
  }
  Entries stack_;
};

}  // namespace

Result<service::Component<std::shared_ptr<service::init::mongodb::Client>>> InitMongoDB() {
  return service::init::mongodb::NewMongoDB(C.Mongo);
}

Result<service::Component<std::shared_ptr<service::init::redisdb::Client>>> InitRedisDB() {
  return service::init::redisdb::NewRedisDB(C.Redis);
}

Result<service::Component<std::shared_ptr<service::init::zeebe::Client>>> InitZBCClient() {
  auto zb = service::init::zeebe::NewZeebe(C.Zeebe);
  if (!zb) return std::unexpected(zb.error().Wrap("创建流程引擎客户端错误: "));
  return zb;
}

Result<service::Component<std::shared_ptr<service::init::mq::MQ>>> InitMQ() {
  return service::init::mq::NewMQ(C.MQ, C.MQTT, C.RabbitMQ);
}

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::init::redisdb::Client> redis) {
  service::api::Config cfg;
  cfg.Schema = C.API.Schema.empty() ? "http" : C.API.Schema;
  cfg.Host = C.API.Host;
  cfg.Timeout = C.API.Timeout == 0 ? 60 : C.API.Timeout;
  cfg.MaxReplyBytes = C.API.MaxReplyBytes;
  const auto& s = C.APIServices;
  for (auto [value, field] : {std::pair{&s.Core, &cfg.CoreHost}, {&s.Table, &cfg.TableHost}, {&s.Event, &cfg.EventHost},
                              {&s.Driver, &cfg.DriverHost}, {&s.Warning, &cfg.WarningHost},
                              {&s.Gateway, &cfg.GatewayHost}, {&s.Flow, &cfg.FlowHost}, {&s.Spm, &cfg.SpmHost}}) {
    if (!value->empty()) *field = *value;
  }
  // NewClient opens nothing and cannot fail; its cleanup has nothing to release.
  auto client = service::api::NewClient(std::move(redis), std::move(cfg));
  return client ? client->component : nullptr;
}

Result<service::Component<Injector>> BuildInjector() {
  CleanupStack built;

  auto mongo = InitMongoDB();
  if (!mongo) return std::unexpected(mongo.error());
  built.Push("mongodb", mongo->cleanup);

  auto redis = InitRedisDB();
  if (!redis) {
    built.RunAll();
    return std::unexpected(redis.error());
  }
  built.Push("redis", redis->cleanup);

  auto zb = InitZBCClient();
  if (!zb) {
    built.RunAll();
    return std::unexpected(zb.error());
  }
  built.Push("zeebe", zb->cleanup);

  auto mq = InitMQ();
  if (!mq) {
    built.RunAll();
    return std::unexpected(mq.error());
  }
  built.Push("mq", mq->cleanup);

  auto model = std::make_shared<model::QueryExt>();
  model->DB = mongo->component;
  model->RedisDB = redis->component;
  model->ZBClient = zb->component;

  auto api = InitAPIClient(redis->component);

  auto bll = std::make_shared<bll::QueryExt>();
  bll->QueryExtModel = model;
  bll->Mq = mq->component;
  bll->APIClient = api;
  bll->Jobs.retryBackOff = std::chrono::milliseconds(std::max<int64_t>(C.Zeebe.RetryBackOff, 0));
  if (C.Zeebe.JobDeadline > 0)
    bll->Jobs.contextTimeout = std::chrono::milliseconds(C.Zeebe.JobDeadline);

  // The ECMAScript engine serves the handler threads, so it goes only after the gateway (whose
  // cleanup joins them) and the stores are released.
  auto engine = service::flow::js::NewEngine(C.Script);
  if (!engine) {
    built.RunAll();
    return std::unexpected(engine.error());
  }
  Cleanup components = built.Release();
  Cleanup all = [components, engine_cleanup = engine->cleanup] {
    components();
    if (engine_cleanup) engine_cleanup();
  };
  return service::Component<Injector>{Injector{bll}, std::move(all)};
}

}  // namespace rowlark::app

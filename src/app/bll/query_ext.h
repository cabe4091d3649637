// The worksheet query business object: the job worker that runs the worksheet query task, on the
// components the start-up wiring hands it. Built once at start; read-only afterwards and shared by
// the worker's handler threads.
#pragma once

#include <memory>

#include "app/model/model.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/job/flow.h"
#include "service/flow/js/engine.h"
#include "service/gateway/zeebe.h"
#include "service/mq/mq.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::app::bll {

inline constexpr const char* kJobType = "searchExTableRecord";

// Everything the business object works with, each given by its owner (the start-up wiring).
struct Deps {
  std::shared_ptr<model::QueryExt> QueryExtModel;
  std::shared_ptr<service::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  std::shared_ptr<service::stores::redisdb::Client> RedisDB;
  std::shared_ptr<service::stores::mongodb::Client> DB;
  std::shared_ptr<service::gateway::Client> ZBClient;
  std::shared_ptr<service::flow::js::Engine> Engine;
  // The job deadline and the back-off of transient failures.
  service::flow::JobOptions Jobs;
};

class QueryExt {
 public:
  // Fails when a dependency the job worker needs is missing.
  [[nodiscard]] static Result<std::shared_ptr<QueryExt>> New(Deps deps);

  const Deps& deps() const { return deps_; }

  // Opens the job worker for "searchExTableRecord" on the gateway client; returns once it polls.
  // The worker's threads belong to the gateway client, whose Close stops and joins them.
  [[nodiscard]] Status JobHandler() const;

 private:
  explicit QueryExt(Deps deps) : deps_(std::move(deps)) {}
  const Deps deps_;
};

}  // namespace rowlark::app::bll

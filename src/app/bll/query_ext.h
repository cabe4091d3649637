// The worksheet query business object: the data-access object, the message queue and the REST API
// client, and the job worker that runs the worksheet query task. Built once at start; read-only
// afterwards and shared by the worker's handler threads.
#pragma once

#include <memory>

#include "app/model/model.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/job/flow.h"
#include "service/init/mq/mq.h"

namespace rowlark::app::bll {

inline constexpr const char* kJobType = "searchExTableRecord";

struct QueryExt {
  std::shared_ptr<model::QueryExt> QueryExtModel;
  std::shared_ptr<service::init::mq::MQ> Mq;
  std::shared_ptr<service::api::Client> APIClient;
  // The job deadline and the back-off of transient failures.
  service::flow::JobOptions Jobs;

  // Opens the job worker for "searchExTableRecord" on the gateway client; returns once it polls.
  // The worker lives until the gateway client is closed.
  [[nodiscard]] Status JobHandler() const;
};

}  // namespace rowlark::app::bll

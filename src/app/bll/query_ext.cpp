#include "app/bll/query_ext.h"

#include "app/bll/task/search_ext_table_record.h"
#include "service/flow/job/flow.h"

namespace rowlark::app::bll {

Result<std::shared_ptr<QueryExt>> QueryExt::New(Deps deps) {
  if (!deps.APIClient || !deps.RedisDB || !deps.DB || !deps.ZBClient || !deps.Engine) {
    return Fail("business object: a dependency is missing",
                service::errors::Code::kInvalidArgument);
  }
  return std::shared_ptr<QueryExt>(new QueryExt(std::move(deps)));
}

Status QueryExt::JobHandler() const {
  // The run keeps its own references: the worker may outlive this object.
  auto run = [api = deps_.APIClient, engine = deps_.Engine, redis = deps_.RedisDB, mongo = deps_.DB,
              options = deps_.Jobs](const Context& ctx, service::flow::JobClient& client,
                                    const service::flow::Job& job) {
    RunSearchJob(ctx, client, job, TaskDeps{redis.get(), mongo.get(), api.get(), engine.get()}, options);
  };
  // A failed warm-up costs only itself: evaluations build what they lack, and a context that
  // cannot be built fails the job that needs it, with the reason.
  auto warm = [engine = deps_.Engine] { (void)engine->Warm(); };
  auto worker = service::flow::OpenJobWorker(*deps_.ZBClient, kJobType, std::move(run), deps_.Jobs,
                                             std::move(warm));
  if (!worker) return std::unexpected(worker.error());
  return {};
}

}  // namespace rowlark::app::bll

#include "app/bll/query_ext.h"

#include "app/bll/task/search_ext_table_record.h"
#include "service/flow/job/flow.h"
#include "service/flow/template/variable.h"

namespace rowlark::app::bll {

Result<std::shared_ptr<QueryExt>> QueryExt::New(Deps deps) {
  if (!deps.APIClient || !deps.RedisDB || !deps.DB || !deps.ZBClient || !deps.Engine) {
    return Fail("business object: a dependency is missing",
                service::errors::Code::kInvalidArgument);
  }
  return std::shared_ptr<QueryExt>(new QueryExt(std::move(deps)));
}

Status QueryExt::JobHandler() const {
  // The handlers keep their own references: the worker may outlive this object.
  auto api = deps_.APIClient;
  auto engine = deps_.Engine;
  service::flow::Converter convert = [api, engine](const Context& ctx,
                                                   const json::Value& variables,
                                                   json::Value settings) {
    return service::flow::ConvertVariable(ctx, *api, *engine, variables, std::move(settings));
  };
  service::flow::Handler handler = [api, redis = deps_.RedisDB, mongo = deps_.DB](
                                       const Context& ctx, const std::string& projectId,
                                       json::Value settings, const service::flow::Job& job) {
    TaskDeps deps{redis.get(), mongo.get(), api.get()};
    return SearchExTableRecord(ctx, deps, projectId, settings, job.bpmnProcessId);
  };
  auto worker = service::flow::OpenJobWorker(*deps_.ZBClient, kJobType, std::move(convert),
                                             std::move(handler), deps_.Jobs);
  if (!worker) return std::unexpected(worker.error());
  return {};
}

}  // namespace rowlark::app::bll

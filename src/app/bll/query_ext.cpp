#include "app/bll/query_ext.h"

#include "app/bll/task/search_ext_table_record.h"
#include "service/flow/job/flow.h"
#include "service/flow/template/variable.h"

namespace rowlark::app::bll {

Status QueryExt::JobHandler() const {
  auto api = APIClient;
  auto model = QueryExtModel;
  service::flow::Converter convert = [api](const Context& ctx, std::string_view variables, json::Value settings) {
    return service::flow::ConvertVariable(ctx, *api, variables, std::move(settings));
  };
  service::flow::Handler handler = [api, model](const Context& ctx, const std::string& projectId,
                                                json::Value settings, const service::flow::Job& job) {
    TaskDeps deps{model->RedisDB.get(), model->DB.get(), api.get()};
    return SearchExTableRecord(ctx, deps, projectId, settings, job.bpmnProcessId);
  };
  auto worker = service::flow::OpenJobWorker(*model->ZBClient, kJobType, std::move(convert),
                                             std::move(handler), Jobs);
  if (!worker) return std::unexpected(worker.error());
  return {};
}

}  // namespace rowlark::app::bll

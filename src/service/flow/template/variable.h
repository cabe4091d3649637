// Template variables in a task's settings: every string is rewritten by replacing its references
// ${path} with values from the job's process variables (or from the clock, the platform's system
// variables and the records a reference variable points to), and then evaluated as ECMAScript with
// Moment.js and Lodash; the program's value takes the place of the string.
//
// Thread-safety: every function may run on many threads at once; they share only the compiled
// pattern, the API client and the ECMAScript engine the caller passes in.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/flow/template/observer.h"
#include "service/flow/template/path.h"
#include "service/flow/template/reference.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace rowlark::service::flow {

// One system variable as the core service returns it.
struct SystemVariable {
  std::string Uid;    // "uid"
  std::string Type;   // "type"
  json::Value Value;  // "value"
};

// `time` is the job's one reading of its clock: "#$time" shows it, and the interpreter's clock
// starts from it (Date, moment()) and runs on with real time.
//
// The special path forms: "#$time[,date]" is `time.now` in the local zone;
// "...#$systemVariable.uid" asks the core service for a system variable; "...#$ref.member..." reads
// the record the reference variable points to. `variables` are the job's process variables and
// `projectId` the job's project id (ProjectId of job/project.h), the one every request carries.
[[nodiscard]] Result<PathResult> FindExtra(const Context& ctx, api::Client& apiClient,
                                           std::string_view param, const json::Value& variables,
                                           std::string_view projectId,
                                           const util::timex::Reading& time,
                                           ConvertObserver* observer = nullptr);

// One settings string rewritten and evaluated. A whole-string reference keeps its JSON kind and is
// not evaluated; a failed evaluation is logged as a warning and leaves the rewritten text.
[[nodiscard]] Result<json::Value> TemplateVariableFlowBytes(const Context& ctx,
                                                            api::Client& apiClient,
                                                            js::Engine& engine,
                                                            std::string_view templateModelString,
                                                            const json::Value& variables,
                                                            std::string_view projectId,
                                                            const util::timex::Reading& time,
                                                            ConvertObserver* observer = nullptr);

// Every string inside `config`, at any depth, converted by TemplateVariableFlowBytes; other values
// unchanged. The first failure ends the walk: "替换变量数据错误: <cause>".
[[nodiscard]] Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient,
                                                  js::Engine& engine,
                                                  const json::Value& variables,
                                                  std::string_view projectId, json::Value config,
                                                  const util::timex::Reading& time,
                                                  ConvertObserver* observer = nullptr);

}  // namespace rowlark::service::flow

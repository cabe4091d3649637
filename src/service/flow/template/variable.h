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
#include "service/flow/template/path.h"
#include "service/flow/template/reference.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

// One system variable as the core service returns it.
struct SystemVariable {
  std::string Uid;    // "uid"
  std::string Type;   // "type"
  json::Value Value;  // "value"
};

// Where the value of a reference came from.
enum class ReferenceSource {
  kVariable,        // the process variables
  kClock,           // "#$time"
  kPlatform,        // a system variable or a referenced record, read through the REST services
  kKeptUnresolved,  // a platform form the observer asked to keep as its "${...}" text
};

// Watches the conversion of the settings step by step (the preview tool's seam). Called on the
// converting thread only; a conversion without an observer behaves exactly the same.
class ConvertObserver {
 public:
  virtual ~ConvertObserver() = default;
  // A settings string at `location` (member names and list positions joined by ".") is next.
  virtual void StringStarted(std::string_view location, std::string_view text) {}
  // One reference and what it resolved to; `result` is empty when the lookup failed.
  virtual void Reference(std::string_view match, std::string_view path, ReferenceSource source,
                         const PathResult* result) {}
  // The rewritten text was evaluated where `tier` says: its value, or the engine's failure (the
  // text then remains).
  virtual void Evaluated(std::string_view program, const Result<json::Value>& outcome, js::Tier tier) {}
  // The string's converted value, or the failure that ends the conversion.
  virtual void StringDone(const Result<json::Value>& value) {}
  // True: system variables and referenced records are not requested; each such reference stays
  // as its "${...}" text (the clock and the process variables still answer).
  virtual bool KeepPlatformReferences() const { return false; }
};

// The special path forms: "#$time[,date]" reads the clock (util/timex, local zone);
// "...#$systemVariable.uid" asks the core service for a system variable; "...#$ref.member..." reads
// the record the reference variable points to. `variables` are the job's process variables.
[[nodiscard]] Result<PathResult> FindExtra(const Context& ctx, api::Client& apiClient,
                                           std::string_view param, const json::Value& variables,
                                           ConvertObserver* observer = nullptr);

// One settings string rewritten and evaluated. A whole-string reference keeps its JSON kind and is
// not evaluated; a failed evaluation is logged as a warning and leaves the rewritten text.
[[nodiscard]] Result<json::Value> TemplateVariableFlowBytes(const Context& ctx,
                                                            api::Client& apiClient,
                                                            js::Engine& engine,
                                                            std::string_view templateModelString,
                                                            const json::Value& variables,
                                                            ConvertObserver* observer = nullptr);

// Every string inside `config`, at any depth, converted by TemplateVariableFlowBytes; other values
// unchanged. The first failure ends the walk: "替换变量数据错误: <cause>".
[[nodiscard]] Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient,
                                                  js::Engine& engine,
                                                  const json::Value& variables, json::Value config,
                                                  ConvertObserver* observer = nullptr);

}  // namespace rowlark::service::flow

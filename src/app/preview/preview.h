// A dry run of one "searchExTableRecord" job for whoever writes task settings: the job's road up to
// the records request, step by step, through the same functions the worker runs, with what each
// step saw and made. Nothing is completed or failed; the records request is sent only on request.
//
// Thread-safety: Run works on its own values and the clients it is given (shared, safe for
// concurrent use); the clock it reads is the time helpers' process-wide one.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/gateway/zeebe.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"
#include "service/util/json/json.h"

namespace rowlark::app::preview {

namespace json = service::json;

// Where the job's outside data comes from.
struct Sources {
  // The definition cache; both null when the definition comes from `worksheet`.
  service::stores::redisdb::Client* redis = nullptr;
  service::stores::mongodb::Client* mongo = nullptr;
  // Builds the records request; asked for tokens, system variables and records unless offline.
  service::api::Client* api = nullptr;
  // Evaluates the settings strings.
  service::flow::js::Engine* engine = nullptr;
  // A worksheet definition given directly (named `worksheetOrigin` in the output).
  std::optional<json::Value> worksheet;
  std::string worksheetOrigin;
  // No server at all: platform references stay unresolved, no token is read.
  bool offline = false;
  // Send the records request and shape its reply as the job would.
  bool fetch = false;
};

// One step of the road and what it saw; `facts` keep the order they were noted in.
struct Step {
  std::string name;
  bool failed = false;
  json::Ordered facts = json::Ordered::object();
};

struct Report {
  std::deque<Step> steps;  // a deque: a step stays where it is while later ones are added
  bool completes = false;
  std::string message;  // the fail message the engine would get
  std::vector<std::string> notes;
};

// The job's road up to the records request (and through it with `fetch`), at the clock's time.
[[nodiscard]] Report Run(const service::Context& ctx, const service::gateway::Job& job,
                         const Sources& sources);

// A job file: an object with "customHeaders" (an object of texts, or its JSON text) and
// "variables" (an object, or its JSON text), optionally "bpmnProcessId", "elementId", "key" and
// "retries"; or a list holding exactly one such object. Errors name what is wrong with the file.
[[nodiscard]] Result<service::gateway::Job> ReadJobFile(const std::string& path);

// A JSON file's value (worksheet definitions); errors name the file.
[[nodiscard]] Result<json::Value> ReadJSONFile(const std::string& path);

// For people: one block per step, labels aligned, the failing step marked.
std::string RenderText(const Report& report);
// For tools: {"steps": [...], "completes": ..., "message": ...}.
std::string RenderJSON(const Report& report);

// 0 when the job would complete, 1 when it would fail.
inline int ExitStatus(const Report& report) { return report.completes ? 0 : 1; }

}  // namespace rowlark::app::preview

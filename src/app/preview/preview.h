// A dry run of one "searchExTableRecord" job for whoever writes task settings: the worker's own
// stage list up to the records request, in an environment of the run's own (a recorder as the
// observer, its clock, its debug lines), with what each stage saw and made. Nothing is completed
// or failed; the records request is shown, and sent through the list's own stage only on request.
//
// Thread-safety: Run works on its own values and the clients it is given (shared, safe for
// concurrent use).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/flow/job/env.h"
#include "service/flow/js/engine.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/redisdb/client.h"
#include "service/gateway/zeebe.h"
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

// What the run's environment holds besides its deadline.
struct RunEnv {
  // The task's debug lines: on standard error with --verbose, else nowhere (standard output is
  // the report's).
  service::flow::DebugSink debug = service::flow::DebugSink::kNowhere;
  // The job's clock, read once as the job starts (its zone is the process's: --tz sets it).
  service::util::timex::Clock clock = service::util::timex::Clock::Process();
};

// The job's stages up to the records request (and through it with `fetch`), at `run.clock`'s time.
[[nodiscard]] Report Run(const service::Context& ctx, const service::gateway::Job& job,
                         const Sources& sources, const RunEnv& run = {});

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

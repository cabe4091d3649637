// rowlark-preview lint: checks every "searchExTableRecord" task of BPMN process models before they
// are deployed, offline, with the service's own functions: the "config" header, its settings
// strings and references, the settings record, the query's operators and time phrases and, when
// worksheet definitions are at hand, the worksheet and the keys the query names.
//
// Thread-safety: ReadModel is pure; a Checker works on its own values and the engine and API
// client it is given (never asked for anything over the network); it reads the time helpers'
// clock, so run checks from one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/js/engine.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace rowlark::app::preview::lint {

namespace json = service::json;

// Elements are matched by namespace, whatever prefix a file gives them.
inline constexpr std::string_view kModelNamespace = "http://www.omg.org/spec/BPMN/20100524/MODEL";
inline constexpr std::string_view kEngineNamespace = "http://camunda.org/schema/zeebe/1.0";
// The header that holds the task's settings.
inline constexpr std::string_view kConfigHeader = "config";

enum class Severity {
  kError,    // the job fails, or queries what was not meant
  kWarning,  // probably not meant
  kNote,     // what the check saw (what a string becomes, what was assumed)
};
std::string_view SeverityName(Severity severity);

struct Finding {
  std::string file;
  long line = 0;          // of the task's element
  std::string taskId;
  std::string taskName;
  std::string path;       // inside the settings ("selectType", "query.filter.orderTime"); "" for the task
  Severity severity = Severity::kNote;
  bool failsJob = false;  // an error the worker fails the job with (the others query the wrong thing)
  std::string reason;     // one line
};

// One element of a model whose job type is the worksheet task's, or may be (an expression).
struct Task {
  std::string file;
  long line = 0;
  std::string element;  // the element's local name ("serviceTask")
  std::string id;
  std::string name;
  std::string processId;  // the enclosing process's id: the job's bpmnProcessId
  std::string type;       // the task definition's type
  // The task headers in document order (a key may appear twice).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Model {
  std::string file;
  std::vector<Task> tasks;        // tasks of the worksheet type, in document order
  std::vector<Finding> findings;  // about elements that are no task to check (expression types, near misses)
};

// Parses one BPMN 2.0 XML file (no network, no external entities, at most kMaxModelBytes). The
// error says why the file cannot be read or is no BPMN model.
inline constexpr size_t kMaxModelBytes = 64 * 1024 * 1024;
[[nodiscard]] Result<Model> ReadModel(const std::string& path);

// A worksheet definition by id: the definition, nullopt when there is none, or the read's error.
using DefinitionLookup = std::function<Result<std::optional<json::Value>>(std::string_view id)>;

struct CheckOptions {
  service::flow::js::Engine* engine = nullptr;  // evaluates the settings strings
  // The clock a check reads once per task: its phrases, "#$time" and its scripts use that reading.
  service::util::timex::Clock clock = service::util::timex::Clock::Process();
  service::api::Client* api = nullptr;          // never asked: platform references are not resolved
  // Where definitions come from ("DIR", "the configured stores"); without `definitions` the
  // worksheet and the query's keys are not checked.
  DefinitionLookup definitions;
  std::string definitionsOrigin;
};

// Every finding for one task, at `options.clock`'s time.
[[nodiscard]] std::vector<Finding> CheckTask(const Task& task, const CheckOptions& options);

// Definitions from a folder of JSON files: each file holds one definition, found by its "_id",
// its "id", or else its file name without ".json". Errors name the file that cannot be read.
[[nodiscard]] Result<DefinitionLookup> DefinitionsFromFolder(const std::string& dir);

// What a run found, file by file.
struct FileReport {
  std::string file;
  std::optional<std::string> unreadable;  // why the file could not be read
  std::vector<Task> tasks;
  std::vector<Finding> findings;
};

struct Totals {
  int errors = 0;
  int warnings = 0;
  int unreadable = 0;
};
Totals Count(const std::vector<FileReport>& files);

// For people: "file:line: severity: task "name" path: reason" lines, notes only when `notes`.
std::string RenderText(const std::vector<FileReport>& files, bool notes);
// For tools: {"files": [...], "errors": n, "warnings": n}.
std::string RenderJSON(const std::vector<FileReport>& files);
// For a CI system: one test suite per file, one test case per task; errors are failures,
// warnings and notes the case's output.
std::string RenderJUnit(const std::vector<FileReport>& files);

// 2 when a file could not be read, else 1 when an error was found, else 0.
int ExitStatus(const std::vector<FileReport>& files);

}  // namespace rowlark::app::preview::lint

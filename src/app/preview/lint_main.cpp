// rowlark-preview lint: the command line around app/preview/lint.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>

#include "app/bll/task/search_ext_table_record.h"
#include "service/config/config.h"
#include "app/preview/lint.h"
#include "app/preview/lint_util.h"
#include "app/preview/options.h"
#include "app/preview/parts.h"
#include "service/logger/logger.h"

namespace rowlark::app::preview::lint {
namespace {

namespace logger = service::logger;
using service::Context;

// Runs the command in stages. Parse turns the arguments into LintOptions; Main then pins the
// clock, loads the configuration, builds the engine and chooses where worksheet definitions come
// from, collecting all this in one CheckOptions. Each model path yields one FileReport, and the
// reports are rendered together at the end. A failure during setup ends the run with status 2,
// while an unreadable model marks only its own report and the remaining models are still checked.
const char* const kLintUsage =
    "usage: rowlark-preview lint [--worksheets DIR | -c CONFIG --project ID] [--now TIME] [--tz ZONE]\n"
    "                            [--format text|json|junit] [--verbose] MODEL.bpmn...\n"
    "\n"
    "Checks every searchExTableRecord task of the BPMN models offline, with the service's own rules.\n"
    "Exit status: 0 no error, 1 an error, 2 bad usage or a file that cannot be read as BPMN.\n"
    "  --worksheets DIR    worksheet definitions (\"table\" documents, one per .json file): also check\n"
    "                      that the worksheet exists and that the query names its columns\n"
    "  -c, --conf FILE     the service's configuration: script limits, and with --project the\n"
    "                      definitions through the configured Redis and MongoDB\n"
    "  --project ID        the project whose worksheets the models query (with -c)\n"
    "  --now TIME          the clock the time phrases resolve at (default: now)\n"
    "  --tz ZONE           the local time zone (default: TZ)\n"
    "  --format FORMAT     text (default), json, or junit (JUnit XML for a CI system)\n"
    "  --verbose           text output also shows notes: what each string and phrase becomes\n";

struct LintOptions {
  std::vector<std::string> models;
  std::string worksheets, config, project, now, tz;
  std::string format = "text";
  bool verbose = false;
  bool help = false;
};

Result<LintOptions> Parse(const std::vector<std::string>& args) {
  LintOptions o;
  const auto usage = [](std::string m) { return Fail(std::move(m), service::errors::Code::kInvalidArgument); };
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the long form is split at "=": "--tz=UTC" gives the name "--tz" and the value "UTC",
    // while "-c=x" stays whole and ends up as an unknown option. has_value tells "--now=" (an
    // empty value was given) from "--now" (the value is the next argument).
    std::string name = args[i], value;
    bool has_value = false;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* target = name == "--worksheets"                      ? &o.worksheets
                          : (name == "-c" || name == "--conf")         ? &o.config
                          : name == "--project"                        ? &o.project
                          : name == "--now"                            ? &o.now
                          : name == "--tz"                             ? &o.tz
                          : name == "--format"                         ? &o.format
                                                                       : nullptr;
    if (target != nullptr) {
      if (!has_value) {
        if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", name));
        // The next argument is taken whatever it looks like, so "--tz --verbose" sets the zone to
        // "--verbose". A repeated option keeps its last value.
        value = args[++i];
      }
      *target = value;
    } else if (name == "--verbose" && !has_value) {
      o.verbose = true;
    } else if ((name == "-h" || name == "--help") && !has_value) {
      o.help = true;
    } else if (name.starts_with('-') && name != "-") {
      return usage(fmt::format("unknown option {}", args[i]));
    } else {
      // A lone "-" also lands here, as a model path.
      o.models.push_back(args[i]);
    }
  }
  // Help returns before the checks below, so "--help" needs no model. An unknown option or a
  // missing value has already failed in the loop.
  if (o.help) return o;
  if (o.models.empty()) return usage("give at least one MODEL.bpmn");
  if (o.format != "text" && o.format != "json" && o.format != "junit") return usage("--format is text, json or junit");
  if (!o.project.empty() && o.config.empty()) return usage("--project needs -c CONFIG (the stores to read from)");
  if (!o.project.empty() && !o.worksheets.empty()) return usage("give --worksheets DIR or -c CONFIG --project ID, not both");
  return o;
}

// Returns the status as well as printing, so that Main can report and leave in one statement.
int Bad(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview lint: %s\n", OneLine(message).c_str());
  return 2;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto opts = Parse(args);
  if (!opts) {
    std::fprintf(stderr, "rowlark-preview lint: %s\n\n%s", OneLine(opts.error().Message()).c_str(), kLintUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(kLintUsage, stdout);
    return 0;
  }
  auto clock = preview::PinRunClock(opts->tz, opts->now);
  if (!clock) return Bad(clock.error().Message());

  auto config = preview::LoadRunConfig(opts->config);
  if (!config) return Bad(config.error().Message());
  // The service's own log and debug lines say nothing the findings do not (CheckOptions keeps the
  // debug lines quiet).
  logger::SetOutput(logger::Output::kStderr);
  logger::SetLevel(0);

  CheckOptions check;
  check.clock = *clock;
  if (!opts->worksheets.empty()) {
    auto folder = DefinitionsFromFolder(opts->worksheets);
    if (!folder) return Bad(folder.error().Message());
    check.definitions = std::move(*folder);
    check.definitionsOrigin = opts->worksheets;
  }
  // Platform references are checked for their form only: the REST client is never asked.
  auto parts = RunParts::Build(*config, /*stores=*/!opts->project.empty(), /*tokensFromRedis=*/false);
  if (!parts) return Bad(parts.error().Message());
  check.engine = (*parts)->engine();
  check.api = (*parts)->api();
  if (!opts->project.empty()) {
    // The closure below keeps these bare pointers, obtained from *parts, so lookups have to be
    // over before parts->reset() near the end.
    service::stores::mongodb::Client* mongo = (*parts)->mongo();
    service::stores::redisdb::Client* redis = (*parts)->redis();
    const std::string project = opts->project;
    // After one failed read the stores are not asked again: each task would wait as long.
    auto broken = std::make_shared<std::optional<service::errors::Error>>();
    // The error sits behind a shared_ptr so that copies of this closure share it, and so that the
    // closure can set it although its own captures are const.
    check.definitions = [mongo, redis, project, broken](std::string_view id) -> Result<std::optional<json::Value>> {
      if (*broken) return std::unexpected(**broken);
      // The ten seconds bound one lookup, not the whole run. cancel() follows the read directly,
      // so the context is released on success and failure alike.
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
      auto read = bll::ReadTableDefinition(ctx, *redis, *mongo, project, id);
      cancel();
      if (!read) {
        *broken = read.error();
        // A failed read stays an error; an empty optional, as returned below, means that the
        // worksheet does not exist.
        return std::unexpected(read.error());
      }
      // The cache answers an absent definition with an empty object.
      if (read->is_object() && read->empty()) return std::optional<json::Value>();
      return std::optional<json::Value>(std::move(*read));
    };
    check.definitionsOrigin = "project \"" + project + "\"";
  }

  // Sets up libxml2's global state before ReadModel first uses the parser.
  xmlInitParser();
  std::vector<FileReport> reports;
  for (const auto& path : opts->models) {
    FileReport report;
    report.file = path;
    auto model = ReadModel(path);
    if (!model) {
      // This field alone makes the exit status 2 later. The message goes to standard error too, so
      // it is seen even when standard output is JSON or JUnit.
      report.unreadable = model.error().Message();
      std::fprintf(stderr, "rowlark-preview lint: %s\n", OneLine(*report.unreadable).c_str());
    } else {
      report.tasks = model->tasks;
      report.findings = model->findings;
      for (const auto& task : model->tasks) {
        auto found = CheckTask(task, check);
        report.findings.insert(report.findings.end(), found.begin(), found.end());
      }
      // The model's own findings were put in first and each task's were appended, so sorting by
      // line brings them back into document order. It has to be stable: findings on the same line
      // keep the order in which the checks produced them.
      std::stable_sort(report.findings.begin(), report.findings.end(),
                       [](const Finding& a, const Finding& b) { return a.line < b.line; });
    }
    reports.push_back(std::move(report));
  }

  // Parse let only three formats through, so the last branch is "text". Rendering waits for the
  // last model because JSON and JUnit are single documents covering all files.
  const std::string text = opts->format == "json"    ? RenderJSON(reports)
                           : opts->format == "junit" ? RenderJUnit(reports)
                                                     : RenderText(reports, opts->verbose);
  // The result is kept so that parts is released before either return. A failed write gives 2
  // whatever was found, since the reader did not get the full report.
  const bool written = preview::WriteAll(STDOUT_FILENO, text);
  parts->reset();
  if (!written) return 2;
  return ExitStatus(reports);
}

}  // namespace rowlark::app::preview::lint

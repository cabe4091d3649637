// rowlark-preview lint: the command line around app/preview/lint.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libxml/parser.h>

#include "app/app/injector.h"
#include "app/bll/task/search_ext_table_record.h"
#include "app/preview/lint.h"
#include "app/preview/options.h"
#include "service/config/config.h"
#include "service/logger/logger.h"

namespace rowlark::app::preview::lint {
namespace {

namespace logger = service::logger;
using service::Context;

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
      o.models.push_back(args[i]);
    }
  }
  if (o.help) return o;
  if (o.models.empty()) return usage("give at least one MODEL.bpmn");
  if (o.format != "text" && o.format != "json" && o.format != "junit") return usage("--format is text, json or junit");
  if (!o.project.empty() && o.config.empty()) return usage("--project needs -c CONFIG (the stores to read from)");
  if (!o.project.empty() && !o.worksheets.empty()) return usage("give --worksheets DIR or -c CONFIG --project ID, not both");
  return o;
}

int Bad(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview lint: %s\n", message.c_str());
  return 2;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto opts = Parse(args);
  if (!opts) {
    std::fprintf(stderr, "rowlark-preview lint: %s\n\n%s", opts.error().Message().c_str(), kLintUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(kLintUsage, stdout);
    return 0;
  }
  if (auto pinned = preview::PinRunClock(opts->tz, opts->now); !pinned) return Bad(pinned.error().Message());

  namespace config = rowlark::service::config;
  if (auto loaded = preview::LoadRunConfig(opts->config); !loaded) return Bad(loaded.error().Message());
  // The service's own log and debug lines say nothing the findings do not.
  logger::SetOutput(logger::Output::kStderr);
  logger::SetLevel(0);
  const int report_fd = ::dup(STDOUT_FILENO);
  const int sink = ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0) return Bad("cannot set up standard output");
  ::close(sink);

  CheckOptions check;
  if (!opts->worksheets.empty()) {
    auto folder = DefinitionsFromFolder(opts->worksheets);
    if (!folder) return Bad(folder.error().Message());
    check.definitions = std::move(*folder);
    check.definitionsOrigin = opts->worksheets;
  }
  service::Component<std::shared_ptr<service::stores::mongodb::Client>> mongo;
  service::Component<std::shared_ptr<service::stores::redisdb::Client>> redis;
  if (!opts->project.empty()) {
    auto m = InitMongoDB(service::config::C.Mongo);
    if (!m) return Bad("the configured MongoDB cannot be used: " + m.error().Message());
    mongo = std::move(*m);
    auto r = InitRedisDB(service::config::C.Redis);
    if (!r) return Bad("the configured Redis cannot be used: " + r.error().Message());
    redis = std::move(*r);
    const std::string project = opts->project;
    // After one failed read the stores are not asked again: each task would wait as long.
    auto broken = std::make_shared<std::optional<service::errors::Error>>();
    check.definitions = [&mongo, &redis, project, broken](std::string_view id) -> Result<std::optional<json::Value>> {
      if (*broken) return std::unexpected(**broken);
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
      auto read = bll::ReadTableDefinition(ctx, *redis.component, *mongo.component, project, id);
      cancel();
      if (!read) {
        *broken = read.error();
        return std::unexpected(read.error());
      }
      // The cache answers an absent definition with an empty object.
      if (read->is_object() && read->empty()) return std::optional<json::Value>();
      return std::optional<json::Value>(std::move(*read));
    };
    check.definitionsOrigin = "project \"" + project + "\"";
  }

  auto engine = InitEngine(service::config::C.Script);
  if (!engine) return Bad("the ECMAScript engine cannot start: " + engine.error().Message());
  check.engine = engine->component.get();
  // Never asked: platform references are checked for their form only.
  auto api = InitAPIClient(service::config::C.API, service::config::C.APIServices, nullptr);
  if (!api) return Bad("the REST client cannot be built: " + api.error().Message());
  check.api = api->get();

  xmlInitParser();
  std::vector<FileReport> reports;
  for (const auto& path : opts->models) {
    FileReport report;
    report.file = path;
    auto model = ReadModel(path);
    if (!model) {
      report.unreadable = model.error().Message();
      std::fprintf(stderr, "rowlark-preview lint: %s\n", report.unreadable->c_str());
    } else {
      report.tasks = model->tasks;
      report.findings = model->findings;
      for (const auto& task : model->tasks) {
        auto found = CheckTask(task, check);
        report.findings.insert(report.findings.end(), found.begin(), found.end());
      }
      std::stable_sort(report.findings.begin(), report.findings.end(),
                       [](const Finding& a, const Finding& b) { return a.line < b.line; });
    }
    reports.push_back(std::move(report));
  }

  const std::string text = opts->format == "json"    ? RenderJSON(reports)
                           : opts->format == "junit" ? RenderJUnit(reports)
                                                     : RenderText(reports, opts->verbose);
  const bool written = preview::WriteAll(report_fd, text);
  ::close(report_fd);
  api->reset();
  if (redis.cleanup) redis.cleanup();
  if (mongo.cleanup) mongo.cleanup();
  if (engine->cleanup) engine->cleanup();
  if (!written) return 2;
  return ExitStatus(reports);
}

}  // namespace rowlark::app::preview::lint

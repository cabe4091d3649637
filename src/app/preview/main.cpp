// rowlark-preview: a dry run of one searchExTableRecord job (see app/preview/preview.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/preview/lint_main.h"
#include "app/preview/options.h"
#include "app/preview/parts.h"
#include "app/preview/preview.h"
#include "service/flow/job/flow.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"

namespace {

namespace preview = rowlark::app::preview;
namespace logger = rowlark::service::logger;
using rowlark::service::Context;

// For a command line that cannot be understood: the message is followed by the full usage text.
// Bad is for a well-formed command whose inputs fail, where the usage would only bury the message.
// Both give status 2.
int Usage(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview: %s\n\n%s", message.c_str(), preview::kUsage);
  return 2;
}

int Bad(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The subcommand counts only as the first argument; what follows it goes to the lint's own
  // parser.
  if (argc > 1 && std::string(argv[1]) == "lint") {
    return preview::lint::Main(std::vector<std::string>(argv + 2, argv + argc));
  }
  auto opts = preview::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return Usage(opts.error().Message());
  if (opts->help) {
    std::fputs(preview::kUsage, stdout);
    return 0;
  }

  // Comes before the files and the parts, because the zone can no longer be set once something has
  // read it.
  auto clock = preview::PinRunClock(opts->tz, opts->now);
  if (!clock) return Bad(clock.error().Message());

  auto job = preview::ReadJobFile(opts->job);
  if (!job) return Bad(job.error().Message());

  preview::Sources sources;
  sources.offline = opts->offline;
  sources.fetch = opts->fetch;
  if (!opts->worksheet.empty()) {
    auto definition = preview::ReadJSONFile(opts->worksheet);
    if (!definition) return Bad(definition.error().Message());
    if (!definition->is_object()) return Bad(opts->worksheet + ": a worksheet definition is a JSON object");
    sources.worksheet = std::move(*definition);
    sources.worksheetOrigin = opts->worksheet;
  }

  auto config = preview::LoadRunConfig(opts->config);
  if (!config) return Bad(config.error().Message());
  // Standard output carries the report alone, so that "--format json" stays readable by tools.
  logger::SetOutput(logger::Output::kStderr);
  logger::SetLevel(opts->verbose ? static_cast<int64_t>(logger::Level::kDebug) : 0);

  auto parts = preview::RunParts::Build(*config, !opts->offline, /*tokensFromRedis=*/true);
  if (!parts) return Bad(parts.error().Message());
  // The engine and the API client are needed either way; the stores are handed over only when no
  // worksheet file was given, since they serve to find the definition.
  sources.engine = (*parts)->engine();
  sources.api = (*parts)->api();
  if (!sources.worksheet) {
    sources.redis = (*parts)->redis();
    sources.mongo = (*parts)->mongo();
  }

  // One deadline covers the whole run.
  auto [ctx, cancel] = Context::Background().WithTimeout(rowlark::service::flow::kJobContextTimeout);
  // The task's debug lines go to standard error with --verbose: standard output is the report's.
  preview::RunEnv run{opts->verbose ? rowlark::service::flow::DebugSink::kStderr
                                    : rowlark::service::flow::DebugSink::kNowhere,
                      *clock};
  preview::Report report = preview::Run(ctx, *job, sources, run);
  cancel();

  const std::string text = opts->format == "json" ? preview::RenderJSON(report) : preview::RenderText(report);
  // A report that could not be written in full gives status 2, whatever the job's own outcome.
  const bool written = preview::WriteAll(STDOUT_FILENO, text);
  // Released only now, after Run has finished with what `sources` took from the parts.
  parts->reset();
  if (!written) return 2;
  return preview::ExitStatus(report);
}

// rowlark-preview: a dry run of one searchExTableRecord job (see app/preview/preview.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app/injector.h"
#include "app/preview/lint_main.h"
#include "app/preview/options.h"
#include "app/preview/preview.h"
#include "service/config/config.h"
#include "service/flow/job/flow.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"

namespace {

namespace preview = rowlark::app::preview;
namespace logger = rowlark::service::logger;
using rowlark::service::Context;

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
  if (argc > 1 && std::string(argv[1]) == "lint") {
    return preview::lint::Main(std::vector<std::string>(argv + 2, argv + argc));
  }
  auto opts = preview::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) return Usage(opts.error().Message());
  if (opts->help) {
    std::fputs(preview::kUsage, stdout);
    return 0;
  }

  if (auto pinned = preview::PinRunClock(opts->tz, opts->now); !pinned) return Bad(pinned.error().Message());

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

  namespace config = rowlark::service::config;
  if (auto loaded = preview::LoadRunConfig(opts->config); !loaded) return Bad(loaded.error().Message());
  logger::SetOutput(logger::Output::kStderr);
  logger::SetLevel(opts->verbose ? static_cast<int64_t>(logger::Level::kDebug) : 0);

  // The task's debug lines go to standard output; the report owns it.
  const int report_fd = ::dup(STDOUT_FILENO);
  const int sink = opts->verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0) return Bad("cannot set up standard output");
  ::close(sink);

  auto engine = rowlark::app::InitEngine(rowlark::service::config::C.Script);
  if (!engine) return Bad("the ECMAScript engine cannot start: " + engine.error().Message());
  sources.engine = engine->component.get();

  rowlark::service::Component<std::shared_ptr<rowlark::service::stores::mongodb::Client>> mongo;
  rowlark::service::Component<std::shared_ptr<rowlark::service::stores::redisdb::Client>> redis;
  if (!opts->offline) {
    auto m = rowlark::app::InitMongoDB(rowlark::service::config::C.Mongo);
    if (!m) return Bad("the configured MongoDB cannot be used: " + m.error().Message());
    mongo = std::move(*m);
    auto r = rowlark::app::InitRedisDB(rowlark::service::config::C.Redis);
    if (!r) return Bad("the configured Redis cannot be used: " + r.error().Message());
    redis = std::move(*r);
    if (!sources.worksheet) {
      sources.redis = redis.component.get();
      sources.mongo = mongo.component.get();
    }
  }
  auto api = rowlark::app::InitAPIClient(rowlark::service::config::C.API, rowlark::service::config::C.APIServices, redis.component);
  if (!api) return Bad("the REST client cannot be built: " + api.error().Message());
  sources.api = api->get();

  auto [ctx, cancel] = Context::Background().WithTimeout(rowlark::service::flow::kJobContextTimeout);
  preview::Report report = preview::Run(ctx, *job, sources);
  cancel();

  const std::string text = opts->format == "json" ? preview::RenderJSON(report) : preview::RenderText(report);
  const bool written = preview::WriteAll(report_fd, text);
  ::close(report_fd);

  api->reset();
  if (redis.cleanup) redis.cleanup();
  if (mongo.cleanup) mongo.cleanup();
  if (engine->cleanup) engine->cleanup();
  if (!written) return 2;
  return preview::ExitStatus(report);
}

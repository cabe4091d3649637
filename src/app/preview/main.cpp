// rowlark-preview: a dry run of one searchExTableRecord job (see app/preview/preview.h).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app/injector.h"
#include "app/config/config.h"
#include "app/preview/lint_main.h"
#include "app/preview/options.h"
#include "app/preview/preview.h"
#include "service/flow/job/flow.h"
#include "service/flow/js/engine.h"
#include "service/logger/logger.h"
#include "service/util/timex/timex.h"

namespace {

namespace preview = rowlark::app::preview;
namespace timex = rowlark::service::util::timex;
namespace logger = rowlark::service::logger;
using rowlark::service::Context;

// The instant of the whole run; set before anything reads the clock.
std::atomic<int64_t> g_now_unix{0};
timex::Time FixedNow() { return timex::Time{g_now_unix.load(), 0, timex::Location::kLocal}; }

int Usage(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview: %s\n\n%s", message.c_str(), preview::kUsage);
  return 2;
}

int Bad(const std::string& message) {
  std::fprintf(stderr, "rowlark-preview: %s\n", message.c_str());
  return 2;
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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

  if (!opts->tz.empty()) {
    if (opts->tz.find("..") != std::string::npos ||
        !std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / opts->tz)) {
      return Bad("unknown time zone " + opts->tz);
    }
    ::setenv("TZ", opts->tz.c_str(), 1);
    ::tzset();
  }
  // One instant for the whole run, the way the task's helpers read the clock.
  timex::Time now = timex::Now();
  if (!opts->now.empty()) {
    auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(opts->now), opts->now, timex::Location::kLocal);
    if (!parsed) return Bad("--now: \"" + opts->now + "\" is no time like 2024-03-13 14:25:36");
    now = *parsed;
  }
  g_now_unix.store(now.unix);
  // The time helpers' clock seam, the one tests pin too: every reading of the run gets `now`.
  timex::SetClockForTest(&FixedNow);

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

  namespace config = rowlark::app::config;
  if (!opts->config.empty()) {
    auto loaded = config::Load(opts->config);
    if (!loaded) return Bad("cannot load " + opts->config + ": " + loaded.error().message);
    config::C = std::move(*loaded);
  }
  logger::SetOutput(logger::Output::kStderr);
  logger::SetLevel(opts->verbose ? static_cast<int64_t>(logger::Level::kDebug) : 0);

  // The task's debug lines go to standard output; the report owns it.
  const int report_fd = ::dup(STDOUT_FILENO);
  const int sink = opts->verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0) return Bad("cannot set up standard output");
  ::close(sink);

  auto engine = rowlark::app::InitEngine(config::C.Script);
  if (!engine) return Bad("the ECMAScript engine cannot start: " + engine.error().Message());
  sources.engine = engine->component.get();

  rowlark::service::Component<std::shared_ptr<rowlark::service::init::mongodb::Client>> mongo;
  rowlark::service::Component<std::shared_ptr<rowlark::service::init::redisdb::Client>> redis;
  if (!opts->offline) {
    auto m = rowlark::app::InitMongoDB(config::C.Mongo);
    if (!m) return Bad("the configured MongoDB cannot be used: " + m.error().Message());
    mongo = std::move(*m);
    auto r = rowlark::app::InitRedisDB(config::C.Redis);
    if (!r) return Bad("the configured Redis cannot be used: " + r.error().Message());
    redis = std::move(*r);
    if (!sources.worksheet) {
      sources.redis = redis.component.get();
      sources.mongo = mongo.component.get();
    }
  }
  auto api = rowlark::app::InitAPIClient(config::C.API, config::C.APIServices, redis.component);
  if (!api) return Bad("the REST client cannot be built: " + api.error().Message());
  sources.api = api->get();

  auto [ctx, cancel] = Context::Background().WithTimeout(rowlark::service::flow::kJobContextTimeout);
  preview::Report report = preview::Run(ctx, *job, sources);
  cancel();

  const std::string text = opts->format == "json" ? preview::RenderJSON(report) : preview::RenderText(report);
  const bool written = WriteAll(report_fd, text);
  ::close(report_fd);

  api->reset();
  if (redis.cleanup) redis.cleanup();
  if (mongo.cleanup) mongo.cleanup();
  if (engine->cleanup) engine->cleanup();
  if (!written) return 2;
  return preview::ExitStatus(report);
}

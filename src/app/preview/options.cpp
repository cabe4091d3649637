/*
 * Turns the command line into Options and prepares what a run needs from it. ParseOptions only
 * reads the arguments and checks that they fit together; it opens no file. PinRunClock then fixes
 * the zone and the clock, in that order, and LoadRunConfig reads the configuration. WriteAll puts
 * out the finished report. Failures are returned as results, and the caller chooses the exit
 * status.
 */
#include "app/preview/options.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "service/util/timex/timex.h"

namespace rowlark::app::preview {

// Printed to standard output for --help and to standard error after a usage error. ParseOptions
// matches the names on its own, so a new option has to be added in both places.
const char* const kUsage =
    "usage: rowlark-preview -c CONFIG --job JOB.json [--now \"2024-03-13 14:25:36\"] [--tz ZONE]\n"
    "                       [--offline] [--worksheet FILE] [--fetch] [--format text|json] [--verbose]\n"
    "       rowlark-preview lint [--worksheets DIR | -c CONFIG --project ID] MODEL.bpmn...   (see lint --help)\n"
    "\n"
    "Shows what the searchExTableRecord task would do with the job, step by step, up to the\n"
    "records request. Exit status: 0 the job would complete, 1 it would fail, 2 bad usage.\n"
    "  -c, --conf FILE     the service's configuration (stores, REST services, script limits);\n"
    "                      optional with --offline\n"
    "  --job FILE          the job: {\"customHeaders\": {\"config\": \"...\"}, \"variables\": {...},\n"
    "                      \"bpmnProcessId\": \"...\", \"elementId\": \"...\"}\n"
    "  --now TIME          the clock of the whole run (default: the time at start)\n"
    "  --tz ZONE           the local time zone of the run (default: TZ)\n"
    "  --offline           no server at all: the definition from --worksheet, references to\n"
    "                      platform records and system variables left unresolved, no token\n"
    "  --worksheet FILE    the worksheet definition (a \"table\" document) instead of the cache\n"
    "  --fetch             send the records request and show the result the job would store\n"
    "  --format text|json  for people (default) or for tools\n"
    "  --verbose           the service's log and debug lines on standard error\n";

// Goes through the arguments once, then checks the combination as a whole, so the order of options
// does not matter. An option given twice keeps its last value.
Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  const auto usage = [](std::string message) {
    return Fail(std::move(message), service::errors::Code::kInvalidArgument);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    // Only names starting with "--" are split, and at the first "=": "--job=a=b" gives the name
    // "--job" and the value "a=b", while "-c=x" stays whole and is refused as unknown.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* target = nullptr;
    if (name == "-c" || name == "--c" || name == "-conf" || name == "--conf") target = &o.config;
    else if (name == "--job") target = &o.job;
    else if (name == "--now") target = &o.now;
    else if (name == "--tz") target = &o.tz;
    else if (name == "--worksheet") target = &o.worksheet;
    else if (name == "--format") target = &o.format;
    if (target != nullptr) {
      if (!has_value) {
        if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", name));
        // Takes the next argument as it stands, even one starting with a dash, and moves the index
        // so that it is not read again as an option.
        value = args[++i];
      }
      *target = value;
      continue;
    }
    bool* flag = name == "--offline" ? &o.offline
                 : name == "--fetch" ? &o.fetch
                 : name == "--verbose" ? &o.verbose
                 : (name == "-h" || name == "--help") ? &o.help
                                                      : nullptr;
    // Flags take no value, so "--fetch=1" is refused too. The message quotes the argument as
    // typed, since `name` may have been cut at the "=".
    if (flag == nullptr || has_value) return usage(fmt::format("unknown option {}", args[i]));
    *flag = true;
  }
  // Returned before the checks below, so that --help works without a job or a configuration.
  if (o.help) return o;
  if (o.job.empty()) return usage("--job FILE is required");
  if (o.config.empty() && !o.offline) return usage("-c CONFIG is required (or --offline)");
  // Offline there is no store to read the definition from, so the file is the only source left.
  if (o.offline && o.worksheet.empty()) return usage("--offline needs --worksheet FILE (no cache to read from)");
  if (o.offline && o.fetch) return usage("--fetch sends the records request; it cannot be --offline");
  if (o.format != "text" && o.format != "json") return usage("--format is text or json");
  return o;
}

namespace timex = service::util::timex;

Result<timex::Clock> PinRunClock(const std::string& tz, const std::string& now) {
  if (!tz.empty()) {
    if (tz.find("..") != std::string::npos ||
        !std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / tz)) {
      return Fail("unknown time zone " + tz);
    }
    // The process's one zone, set before anything reads it: the phrases, "#$time" and the
    // scripts all follow it.
    if (!timex::Zone::SetProcess(tz)) return Fail("--tz " + tz + ": the zone was read before it was set");
  }
  // Without --now the run reads the real clock, once, as the job starts.
  if (now.empty()) return timex::Clock::Process();
  // The layout is derived from the text itself, and the time is read in the local zone. That is
  // why the zone is set above: the same text names another instant in another zone.
  auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(now), now, timex::Location::kLocal);
  if (!parsed) return Fail("--now: \"" + now + "\" is no time like 2024-03-13 14:25:36");
  return timex::Clock::Pinned(*parsed);
}

Result<service::config::Config> LoadRunConfig(const std::string& path) {
  // ParseOptions lets an empty path through only with --offline, where no server is contacted.
  if (path.empty()) return service::config::Config{};
  auto loaded = service::config::Load(path);
  if (!loaded) return Fail("cannot load " + path + ": " + loaded.error().message);
  return std::move(*loaded);
}

bool WriteAll(int fd, std::string_view text) {
  // A single write may accept only part of the text, as pipes often do: of 10000 bytes the first
  // call may take 4096, and the next is then asked for the remaining 5904. Empty text succeeds
  // without a call.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // What was written before the failure stays written, so false can also mean a partial output.
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace rowlark::app::preview

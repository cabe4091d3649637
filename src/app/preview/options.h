// The command line of rowlark-preview. Pure parsing; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/errors/error.h"
#include "service/util/timex/timex.h"

namespace rowlark::app::preview {

struct Options {
  std::string config;     // -c, --conf
  std::string job;        // --job
  std::string now;        // --now "2024-03-13 14:25:36": the clock of the whole run
  std::string tz;         // --tz Asia/Shanghai: the local zone of the run
  std::string worksheet;  // --worksheet FILE: the definition, instead of the cache
  std::string format = "text";
  bool offline = false;
  bool fetch = false;
  bool verbose = false;  // the service's log lines and debug lines on standard error
  bool help = false;
};

extern const char* const kUsage;

// Errors are usage errors, worded for the person who typed the command.
[[nodiscard]] Result<Options> ParseOptions(const std::vector<std::string>& args);

// Sets the local zone of the run (`tz`; empty keeps TZ) and returns the run's clock: one instant
// for every job (`now` as "2024-03-13 14:25:36", from which the scripts' clock runs on with real
// time; empty: the real clock). Shared by every
// command of the tool; call it at start, before any thread: the zone is the process's (TZ), which
// the time helpers and the script engine follow. Not thread-safe.
[[nodiscard]] Result<service::util::timex::Clock> PinRunClock(const std::string& tz, const std::string& now);

// The service's configuration file as a record of the run's own; an empty path gives the zero
// configuration (nothing configured).
[[nodiscard]] Result<service::config::Config> LoadRunConfig(const std::string& path);

// Writes all of `text` to `fd`; false when the descriptor refuses.
bool WriteAll(int fd, std::string_view text);

}  // namespace rowlark::app::preview

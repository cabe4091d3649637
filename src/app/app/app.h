// The service's life: Init loads the configuration, opens the logger, builds the components and
// opens the job worker; Run waits for a stop signal and then releases everything, newest first.
// Runs on the main thread only. Threads: Run owns the signal watcher, joined before Run returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::app {

inline constexpr const char* VERSION = "v3.0.22";

struct options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;  // set by no option, read by nothing
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Returns Init's error when start-up fails; otherwise returns once a stop signal has been taken and
// the stop sequence has run (every component released, the closing line written, one second's
// pause). SIGHUP is logged and ignored.
[[nodiscard]] Status Run(const service::Context& ctx, const std::vector<Option>& opts);

// The cleanup releases the components, writes the closing line and closes the log.
[[nodiscard]] Result<service::Cleanup> Init(const service::Context& ctx, const std::vector<Option>& opts);

[[nodiscard]] Result<service::Cleanup> InitLogger();

}  // namespace rowlark::app

// Applies the Log settings to the process-wide logger once at start-up. Not thread-safe: runs on
// the main task before any job task exists.
#pragma once

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/errors/error.h"

namespace rowlark::service::logger {

// Sets level, form and output; the cleanup closes the log file it opened. The only failure is a
// log file that cannot be opened (the system's error text, unchanged).
[[nodiscard]] Result<Cleanup> NewLogger(const config::Log& settings);

}  // namespace rowlark::service::logger

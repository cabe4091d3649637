/*
 * Pushes the Log settings into the process-wide logger: level, form and line cap first, then the
 * output, so a failed open returns with those three already changed.
 */
#include "service/logger/setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "service/logger/logger.h"

namespace rowlark::service::logger {

namespace log = service::logger;

Result<Cleanup> NewLogger(const config::Log& settings) {
  log::SetLevel(settings.Level);
  log::SetFormatter(settings.Format);
  log::SetMaxLineBytes(settings.MaxLineBytes);
  bool opened = false;
  // "file" with an empty OutputFile, like an unknown Output, matches no branch and leaves the
  // current output in place.
  if (settings.Output == "file" && !settings.OutputFile.empty()) {
    std::error_code ec;  // a directory that cannot be made shows up as the open error below
    auto dir = std::filesystem::path(settings.OutputFile).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // O_APPEND puts each write at the file's end, so lines from earlier runs are kept; O_CLOEXEC
    // keeps the descriptor out of executed programs.
    int fd = ::open(settings.OutputFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Fail(fmt::format("open {}: {}", settings.OutputFile, errors::SystemErrorText(errno)));
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
      ::close(fd);
      return Fail(fmt::format("open {}: {}", settings.OutputFile, errors::SystemErrorText(errno)));
    }
    log::SetOutput(log::Output::kFile, f);
    opened = true;
  } else if (settings.Output == "stdout") {
    log::SetOutput(log::Output::kStdout);
  } else if (settings.Output == "stderr") {
    log::SetOutput(log::Output::kStderr);
  }
  // For the standard streams the cleanup does nothing.
  return Cleanup([opened] {
    if (opened) log::CloseFile();
  });
}

}  // namespace rowlark::service::logger

// The process-wide levelled logger, and the plain process logger.
//
// Levelled lines (Debugf ... Fatalf, and entries from WithContext) are written in the text or JSON
// form to the configured output, one whole line under the logger's lock; the level is read without
// the lock. Messages use fmt syntax ("{}"). The plain process logger (Printf) writes date-prefixed
// lines to standard error whatever the settings say, Outf the task's debug lines to standard
// output; every line of the three kinds is cut at the one cap (SetMaxLineBytes). All functions are
// thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::logger {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);

// --- process-wide state (set at start-up) ---
void SetVersion(std::string version);
const std::string& Version();
// Lines of this level number and below are written; above 6 writes everything, below 0 nothing.
void SetLevel(int64_t level);
int64_t GetLevel();
inline bool Enabled(Level level) { return static_cast<int64_t>(level) <= GetLevel(); }
// "json" (exactly) selects the JSON form, anything else the text form.
void SetFormatter(std::string_view format);
// Where lines go. The logger takes ownership of a file it opened itself (see setup.h).
enum class Output { kStdout, kStderr, kFile };
void SetOutput(Output output, std::FILE* file = nullptr);
// Closes the log file if lines go to one, and sends further lines to standard error.
void CloseFile();
// Lines longer than this many bytes (the line feed included) are cut: the longest texts (message,
// field values; the arguments of a plain line) lose their ends, each followed by
// "... (truncated, N bytes)". 0 or less: no limit. Initially 64 KiB. Applies to every line the
// service writes: levelled, plain (Printf, PrintLine) and debug lines on standard output (Outf).
inline constexpr int64_t kDefaultMaxLineBytes = 64 * 1024;
void SetMaxLineBytes(int64_t bytes);

// One log line's fields; values are texts (an error is written as its message).
using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one line (used by the functions below; exposed for entries and tests).
void Write(Level level, std::string_view msg, const Fields& fields);

// An entry of the process-wide logger carrying fields, used for one or more lines.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  [[nodiscard]] Entry WithField(std::string key, std::string value) const;
  const Fields& fields() const { return fields_; }

#define ROWLARK_ENTRY_LEVEL(Name, Lvl)                                       \
  template <typename... A>                                                   \
  void Name(fmt::format_string<A...> f, A&&... a) const {                    \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<A>(a)...), fields_); \
  }
  ROWLARK_ENTRY_LEVEL(Errorf, Level::kError)
  ROWLARK_ENTRY_LEVEL(Warnf, Level::kWarning)
  ROWLARK_ENTRY_LEVEL(Infof, Level::kInfo)
  ROWLARK_ENTRY_LEVEL(Debugf, Level::kDebug)
  ROWLARK_ENTRY_LEVEL(Tracef, Level::kTrace)
#undef ROWLARK_ENTRY_LEVEL
  void Error(std::string_view msg) const { if (Enabled(Level::kError)) Write(Level::kError, msg, fields_); }
  void Info(std::string_view msg) const { if (Enabled(Level::kInfo)) Write(Level::kInfo, msg, fields_); }

 private:
  Fields fields_;
};

// Context keys. A value of the wrong type counts as absent.
[[nodiscard]] Context WithTraceIDContext(const Context& ctx, std::string trace_id);
[[nodiscard]] Context WithUserIDContext(const Context& ctx, std::string user_id);
[[nodiscard]] Context WithTagContext(const Context& ctx, std::string tag);
[[nodiscard]] Context WithStackContext(const Context& ctx, Error err);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
std::optional<Error> FromStackContext(const Context& ctx);

// An entry with "version" (always), then "trace_id", "user_id", "tag", "stack" when present.
Entry WithContext(const Context& ctx);

// Process-wide formatted functions; they write no context fields. Fatalf ends the process (status 1).
#define ROWLARK_LOG_LEVEL(Name, Lvl)                                \
  template <typename... A>                                          \
  void Name(fmt::format_string<A...> f, A&&... a) {                 \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<A>(a)...), {}); \
  }
ROWLARK_LOG_LEVEL(Errorf, Level::kError)
ROWLARK_LOG_LEVEL(Warnf, Level::kWarning)
ROWLARK_LOG_LEVEL(Infof, Level::kInfo)
ROWLARK_LOG_LEVEL(Debugf, Level::kDebug)
ROWLARK_LOG_LEVEL(Tracef, Level::kTrace)
#undef ROWLARK_LOG_LEVEL

[[noreturn]] void FatalLine(std::string_view msg);
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  FatalLine(fmt::format(f, std::forward<A>(a)...));
}

// Lines other than the levelled ones: the plain process logger ("2006/01/02 15:04:05 message" on
// standard error) and the task's debug lines (standard output, as they are). They obey the same
// cap as the levelled lines: a longer line keeps the text of its format and cuts the longest of
// the texts put into it, each followed by "... (truncated, N bytes)".
enum class Stream { kStderr, kStdout };
// `format` with each "{}" replaced by the next of `texts`; written whole, under the cap.
void WritePlain(Stream stream, std::string_view format, const std::vector<std::string_view>& texts);

namespace detail {
// `line` as formatted; `texts` makes the arguments' texts, wanted only when the line is too long.
void WritePlainFormatted(Stream stream, std::string_view format, std::string line,
                         const std::function<std::vector<std::string>()>& texts);
}  // namespace detail

template <typename... A>
void WritePlainArgs(Stream stream, fmt::format_string<A...> f, A&&... a) {
  const fmt::string_view format = f;
  detail::WritePlainFormatted(stream, std::string_view(format.data(), format.size()),
                              fmt::vformat(f, fmt::make_format_args(a...)),
                              [&] { return std::vector<std::string>{fmt::format("{}", a)...}; });
}

// The plain process logger.
void PrintLine(std::string_view msg);
// The plain process logger with fmt syntax; each argument is one text the cap may cut.
template <typename... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  WritePlainArgs(Stream::kStderr, f, std::forward<A>(a)...);
}
// A debug line on standard output, in the same way.
template <typename... A>
void Outf(fmt::format_string<A...> f, A&&... a) {
  WritePlainArgs(Stream::kStdout, f, std::forward<A>(a)...);
}

// Test seam: the wall clock the logger stamps lines with (nullptr restores the system clock).
using TimeSource = int64_t (*)();  // seconds since the epoch
void SetTimeSourceForTest(TimeSource source);

}  // namespace rowlark::service::logger

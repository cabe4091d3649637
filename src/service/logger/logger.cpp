/*
 * Turns a message and its key/value fields into one log line (JSON, key=value text or a coloured
 * terminal form) and writes it to a shared output stream. Write holds the state's lock from
 * choosing the form until the line is flushed, so lines from several threads do not mix. Plain
 * lines take a second path, through WritePlainCapped, straight to standard output or standard
 * error, without the shared state. Both paths shorten an overlong line by cutting its longest
 * texts and formatting again. Values put into a Context travel with the call until WithContext
 * gathers them into the fields of an Entry.
 */
#include "service/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/args.h>

#include "service/util/json/json.h"
#include "service/util/mutex.h"

namespace rowlark::service::logger {
namespace {

constexpr std::string_view kTraceIDKey = "\x01logger.trace_id";
constexpr std::string_view kUserIDKey = "\x01logger.user_id";
constexpr std::string_view kTagKey = "\x01logger.tag";
constexpr std::string_view kStackKey = "\x01logger.stack";

// `out`, `owns_file` and `terminal` describe one destination and must change together under `mu`;
// SetOutput and CloseFile do so.
struct State {
  Mutex mu;
  std::string version;  // set once at the start, before any thread logs: read without the lock
  bool json GUARDED_BY(mu) = false;
  std::FILE* out GUARDED_BY(mu) = stderr;
  // True only for a stream given with Output::kFile. It decides whether fclose is called, so
  // stdout and stderr are never closed here.
  bool owns_file GUARDED_BY(mu) = false;
  // Kept from the last change of output, so that Write need not ask the system for every line.
  bool terminal GUARDED_BY(mu) = isatty(STDERR_FILENO) != 0;  // the initial output is standard error
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// A higher number is a more detailed level: errors and worse lie at the low end.
std::atomic<int64_t> g_level{static_cast<int64_t>(Level::kInfo)};
// Zero or a negative number turns the cap off.
std::atomic<int64_t> g_max_line_bytes{kDefaultMaxLineBytes};
// Null means the system clock.
std::atomic<TimeSource> g_time_source{nullptr};
// Steady, so the seconds shown on a terminal do not jump when the wall clock is set.
const auto g_start = std::chrono::steady_clock::now();

int64_t NowSeconds() {
  if (auto src = g_time_source.load()) return src();
  return static_cast<int64_t>(std::time(nullptr));
}

// localtime_r fills the caller's own struct; localtime would share one static buffer between
// threads.
std::tm LocalTime(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// RFC 3339 to the second, local offset ("Z" in UTC).
std::string Rfc3339(int64_t secs) {
  std::tm tm = LocalTime(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, since division of a negative number
  // would put a minus in both parts. An offset of -12600 s gives '-', then 12600 / 3600 = 3 and
  // 1800 / 60 = 30: "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// An empty text needs no quotes, so an empty value is written as `key=` with nothing after it.
// Spaces, '=', ':' and bytes outside ASCII all call for quotes, which is why the time is quoted in
// the text form.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Valid sequences stay as they are; a byte that starts none is escaped like a control byte.
      const size_t n = json::Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append(fmt::format("\\x{:02x}", c));
      } else {
        out.append(s.substr(i, n));
        // The loop's own ++i makes the last step: a three-byte sequence at 5 moves i to 7 here,
        // and the next round starts at 8.
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Control bytes without a short form, and DEL, become visible text: the byte 0x1b is
        // written as the four characters \x1b.
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    AppendQuotedText(out, v);
  } else {
    out.append(v);
  }
}

// Fields sorted by key; a field named like a built-in key moves to "fields.<name>".
Fields Resolve(const Fields& fields) {
  Fields sorted;
  sorted.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    if (k == "level" || k == "msg" || k == "time") {
      sorted.emplace_back("fields." + k, v);
    } else {
      sorted.emplace_back(k, v);
    }
  }
  // Sorting comes after the renaming, so "fields.msg" stands among the names with f. Being stable,
  // it keeps fields with equal keys in the order they were added: the text forms show both, while
  // in JSON the later one overwrites the earlier.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

std::string FormatText(Level level, std::string_view msg, const Fields& fields, int64_t now) {
  std::string line;
  line.reserve(96 + msg.size());
  line.append("time=");
  AppendValue(line, Rfc3339(now));
  line.append(" level=").append(LevelName(level));
  // An empty message leaves the key out here; the JSON form keeps "msg" in every case.
  if (!msg.empty()) {
    line.append(" msg=");
    AppendValue(line, msg);
  }
  for (const auto& [k, v] : Resolve(fields)) {
    line.push_back(' ');
    line.append(k).push_back('=');
    AppendValue(line, v);
  }
  line.push_back('\n');
  return line;
}

std::string FormatJson(Level level, std::string_view msg, const Fields& fields, int64_t now) {
  json::Value obj = json::Value::object();
  for (const auto& [k, v] : Resolve(fields)) obj[k] = v;
  // The built-in keys cannot overwrite a caller's field, because Resolve has moved such names
  // away.
  obj["level"] = LevelName(level);
  obj["msg"] = msg;
  obj["time"] = Rfc3339(now);
  auto text = json::Marshal(obj);
  // When marshalling fails, an empty object is written, so that the output still holds one JSON
  // object per line.
  return (text ? *text : std::string("{}")) + "\n";
}

// The readable form for a terminal: coloured level tag, seconds since start, message, fields.
std::string FormatTerminal(Level level, std::string_view msg, const Fields& fields) {
  int colour = 36;  // info: cyan
  if (level <= Level::kError) colour = 31;
  else if (level == Level::kWarning) colour = 33;
  else if (level >= Level::kDebug) colour = 37;
  // Four letters keep the tags equally wide: "warning" becomes WARN, "error" becomes ERRO.
  std::string tag(LevelName(level).substr(0, 4));
  for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
  // The message is padded to 44 columns so that the fields of short lines align; a longer one is
  // not cut. 75 seconds read [0075].
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44}", colour, tag, secs, msg);
  for (const auto& [k, v] : Resolve(fields)) {
    line.append(fmt::format(" \x1b[{}m{}\x1b[0m=", colour, k));
    AppendValue(line, v);
  }
  line.push_back('\n');
  return line;
}

// `text` without its end beyond `keep` bytes (at a character boundary), then the marker.
std::string Cut(std::string_view text, size_t keep) {
  if (text.size() <= keep) return std::string(text);
  // Steps back while the first dropped byte continues a UTF-8 sequence. For the bytes 'a', C3, A9,
  // 'b' and a `keep` of 2, text[2] is a continuation byte, so `at` falls to 1 and the result is
  // "a... (truncated, 3 bytes)". The marker comes on top of `keep`.
  size_t at = keep;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return fmt::format("{}... (truncated, {} bytes)", text.substr(0, at), text.size() - at);
}

// The line formatted again with its longest texts cut until it fits, so that a cut line is still
// a line of its form (a JSON object stays an object). Escaping may make a text longer on the line
// than in memory, hence the loop. `format` makes the line from the texts.
template <typename Format>
std::string CutToLimit(const Format& format, const std::vector<std::string_view>& originals,
                       size_t limit) {
  // The marker is 23 characters plus the digits of the count, at most 20, so it fits in this room.
  constexpr size_t kMarkerRoom = 48;
  // keep[i] counts bytes of the original text i. Each cut starts from the original again, so
  // markers never pile up and the count stays the total dropped.
  std::vector<size_t> keep;
  std::vector<std::string> texts;
  for (auto t : originals) {
    keep.push_back(t.size());
    texts.emplace_back(t);
  }
  std::string line = format(texts);
  while (line.size() > limit && !keep.empty()) {
    const size_t i = static_cast<size_t>(std::max_element(keep.begin(), keep.end()) - keep.begin());
    // The result can therefore be longer than the limit, for example when the field names alone
    // fill it.
    if (keep[i] <= kMarkerRoom) break;  // only short texts left: the line stays as it is
    // With a limit of 1000, a line of 1300 and a longest text of 900, excess is 348 and 552 bytes
    // are kept; with the marker's 26 characters the line is then 978 long, if nothing was escaped.
    // The excess is at least 49, so keep[i] shrinks in each round and the loop ends.
    const size_t excess = line.size() - limit + kMarkerRoom;
    keep[i] = keep[i] > excess ? keep[i] - excess : 0;
    texts[i] = Cut(originals[i], keep[i]);
    line = format(texts);
  }
  return line;
}

// The one place the cap is read: `line`, or when it is too long, `format` of `texts` cut to fit.
template <typename Format>
std::string UnderCap(std::string line, const Format& format,
                     const std::function<std::vector<std::string_view>()>& texts) {
  const int64_t limit = g_max_line_bytes.load(std::memory_order_relaxed);
  // The size includes the line break. `texts` is a function so that the list is built only for a
  // line that must be cut.
  if (limit <= 0 || line.size() <= static_cast<size_t>(limit)) return line;
  return CutToLimit(format, texts(), static_cast<size_t>(limit));
}

std::string PlainPrefix(Stream stream) {
  if (stream != Stream::kStderr) return {};
  std::tm tm = LocalTime(NowSeconds());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `format` with each "{}" replaced by the next text (fmt's escapes "{{" and "}}" honoured).
std::string Substitute(std::string_view format, const std::vector<std::string>& texts) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  // Pushed as views, which fmt refers to without copying; `texts` outlives the vformat call.
  for (const auto& t : texts) args.push_back(std::string_view(t));
  // Throws fmt::format_error when the format asks for more texts than there are, or has a
  // specification that strings do not take, such as {:d}. Callers catch it.
  return fmt::vformat(format, args);
}

void EndLine(std::string& line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
}

// A plain line: the prefix, then `format` filled with the texts; `line` is that filling already
// made (by the caller, with its own argument types), `make_texts` gives the texts when it must be
// cut.
void WritePlainCapped(Stream stream, std::string_view format, std::string line,
                      const std::function<std::vector<std::string>()>& make_texts) {
  // Made once, so that a line formatted again for a cut keeps its first timestamp.
  const std::string prefix = PlainPrefix(stream);
  // The message stays inside `line` (after the prefix); it is copied out only for a cut.
  const size_t message_size = line.size();
  line.insert(0, prefix);
  EndLine(line);
  // Owns the strings that the views returned by `texts` point into, so it must live until
  // CutToLimit returns.
  std::vector<std::string> held;
  std::string_view form_text = format;
  const auto texts = [&] {
    held = make_texts();
    try {
      (void)Substitute(format, held);
    } catch (const fmt::format_error&) {
      // Specifications that only the caller's own argument types take: the whole message is then
      // the one text.
      held = {line.substr(prefix.size(), message_size)};
      // `form` reads this by reference, so each later filling puts the whole message in place of
      // the caller's format.
      form_text = "{}";
    }
    return std::vector<std::string_view>(held.begin(), held.end());
  };
  // The prefix is not among the texts, so a cut never shortens the timestamp.
  const auto form = [&](const std::vector<std::string>& t) {
    std::string out = prefix + Substitute(form_text, t);
    EndLine(out);
    return out;
  };
  // `line` must stay whole until the texts are made from it.
  const int64_t limit = g_max_line_bytes.load(std::memory_order_relaxed);
  if (limit > 0 && line.size() > static_cast<size_t>(limit)) {
    // The argument texts() is evaluated before CutToLimit first calls `form`; by then `held` and
    // `form_text` agree.
    line = CutToLimit(form, texts(), static_cast<size_t>(limit));
  }
  std::FILE* out = stream == Stream::kStdout ? stdout : stderr;
  // One fwrite for the whole line: stdio locks the stream for each call, so other threads' lines
  // cannot land inside it.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached by a number cast to Level that matches no enumerator.
  return "unknown";
}

void SetVersion(std::string version) {
  State& s = S();
  MutexLock lock(s.mu);
  s.version = std::move(version);
}

// Returns a reference into the shared state, so SetVersion must not run while a caller still uses
// it.
const std::string& Version() { return S().version; }

void SetMaxLineBytes(int64_t bytes) { g_max_line_bytes.store(bytes, std::memory_order_relaxed); }

// Write does not look at the level: callers test it first, as FatalLine does with Enabled.
void SetLevel(int64_t level) { g_level.store(level, std::memory_order_relaxed); }
int64_t GetLevel() { return g_level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view format) {
  State& s = S();
  MutexLock lock(s.mu);
  // The comparison is exact. Any other name selects the text form, or the terminal form when the
  // output is a terminal.
  s.json = format == "json";
}

// With Output::kFile the logger takes over `file`, which must be an open stream: fileno is called
// on it, and it is closed at the next change of output or by CloseFile.
void SetOutput(Output output, std::FILE* file) {
  State& s = S();
  MutexLock lock(s.mu);
  // Done under the lock, so no Write is using the old stream. Setting the same file again must not
  // close it, hence the comparison.
  if (s.owns_file && s.out != nullptr && s.out != file) std::fclose(s.out);
  s.owns_file = false;
  switch (output) {
    case Output::kStdout: s.out = stdout; break;
    case Output::kStderr: s.out = stderr; break;
    case Output::kFile:
      s.out = file;
      s.owns_file = true;
      break;
  }
  s.terminal = isatty(fileno(s.out)) != 0;
}

void CloseFile() {
  State& s = S();
  MutexLock lock(s.mu);
  if (s.owns_file && s.out != nullptr) std::fclose(s.out);
  s.owns_file = false;
  // Later lines still have a destination, and a second call finds nothing to close.
  s.out = stderr;
  s.terminal = isatty(fileno(stderr)) != 0;
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  // Read once, so that the line has the same time when it is formatted again for a cut.
  const int64_t now = NowSeconds();
  State& s = S();
  MutexLock lock(s.mu);
  const bool json = s.json, terminal = s.terminal;
  const auto format = [&](std::string_view m, const Fields& f) {
    return json ? FormatJson(level, m, f, now) : terminal ? FormatTerminal(level, m, f) : FormatText(level, m, f, now);
  };
  // texts[0] is the message and texts[i + 1] the value of field i, the order in which `texts`
  // below lists them. Keys are not in the list and so are never cut.
  const auto reformat = [&](const std::vector<std::string>& texts) {
    Fields f = fields;
    for (size_t i = 0; i < f.size(); ++i) f[i].second = texts[i + 1];
    return format(texts[0], f);
  };
  const auto texts = [&] {
    std::vector<std::string_view> t{msg};
    for (const auto& field : fields) t.push_back(field.second);
    return t;
  };
  std::string line = UnderCap(format(msg, fields), reformat, texts);
  if (std::fwrite(line.data(), 1, line.size(), s.out) != line.size() || std::fflush(s.out) != 0) {
    // Saved first, since the calls that follow may change errno.
    int err = errno;
    // Clears the stream's error flag so that the next line is tried afresh. The report goes to
    // standard error directly, because Write would need the lock held here.
    std::clearerr(s.out);
    std::fprintf(stderr, "Failed to write to log, %s\n", errors::SystemErrorText(err).c_str());
  }
}

// The entry itself stays unchanged, so one can be shared as the base of several. A key given twice
// is kept twice.
Entry Entry::WithField(std::string key, std::string value) const {
  Fields f = fields_;
  f.emplace_back(std::move(key), std::move(value));
  return Entry(std::move(f));
}

Context WithTraceIDContext(const Context& ctx, std::string v) { return ctx.WithValue(std::string(kTraceIDKey), std::move(v)); }
Context WithUserIDContext(const Context& ctx, std::string v) { return ctx.WithValue(std::string(kUserIDKey), std::move(v)); }
Context WithTagContext(const Context& ctx, std::string v) { return ctx.WithValue(std::string(kTagKey), std::move(v)); }
Context WithStackContext(const Context& ctx, Error err) { return ctx.WithValue(std::string(kStackKey), std::move(err)); }

// A value that was never set and an empty one look the same to the caller; WithContext leaves out
// both.
std::string FromTraceIDContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(kTraceIDKey);
  return v ? *v : std::string();
}
std::string FromUserIDContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(kUserIDKey);
  return v ? *v : std::string();
}
std::string FromTagContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(kTagKey);
  return v ? *v : std::string();
}
std::optional<Error> FromStackContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<Error>(kStackKey);
  return v ? std::optional<Error>(*v) : std::nullopt;
}

Entry WithContext(const Context& ctx) {
  Fields f;
  // Present even when no version was set, unlike the fields below.
  f.emplace_back("version", Version());
  if (auto v = FromTraceIDContext(ctx); !v.empty()) f.emplace_back("trace_id", std::move(v));
  if (auto v = FromUserIDContext(ctx); !v.empty()) f.emplace_back("user_id", std::move(v));
  if (auto v = FromTagContext(ctx); !v.empty()) f.emplace_back("tag", std::move(v));
  if (auto v = FromStackContext(ctx)) f.emplace_back("stack", v->Message());
  return Entry(std::move(f));
}

void FatalLine(std::string_view msg) {
  if (Enabled(Level::kFatal)) Write(Level::kFatal, msg, {});
  // _Exit neither flushes stdio buffers nor runs exit handlers and static destructors, so all
  // streams are flushed here. The process ends with status 1 even when the level hides the line.
  std::fflush(nullptr);
  std::_Exit(1);
}

void PrintLine(std::string_view msg) {
  // The message is passed as a text, not as the format, so braces in it are printed as they are.
  WritePlain(Stream::kStderr, "{}", {msg});
}

void WritePlain(Stream stream, std::string_view format, const std::vector<std::string_view>& texts) {
  std::vector<std::string> held(texts.begin(), texts.end());
  std::string line;
  try {
    line = Substitute(format, held);
  } catch (const fmt::format_error&) {
    // A format that does not match its texts still yields a line: "{} {}" with the single text "x"
    // prints "x".
    for (const auto& t : held) line.append(t);
  }
  WritePlainCapped(stream, format, std::move(line), [&] { return held; });
}

namespace detail {
void WritePlainFormatted(Stream stream, std::string_view format, std::string line,
                         const std::function<std::vector<std::string>()>& texts) {
  // `texts` is called only when the line exceeds the cap, so ordinary lines do not pay for turning
  // the arguments into strings.
  WritePlainCapped(stream, format, std::move(line), texts);
}
}  // namespace detail

// Null brings back the system clock. The seconds of the terminal form do not follow this source.
void SetTimeSourceForTest(TimeSource source) { g_time_source.store(source); }

}  // namespace rowlark::service::logger

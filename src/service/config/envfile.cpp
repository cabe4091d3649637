#include "service/config/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "service/util/json/json.h"

namespace rowlark::service::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
// Characters a backslash unescapes inside double quotes, as in a shell.
bool NeedsEscapeInDoubleQuotes(char c) { return c == '"' || c == '\\' || c == '`' || c == '$'; }

// The names of the configuration's overrides: a shell variable's characters plus the "." that
// joins the levels of a key's path.
bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

std::unexpected<Error> LineError(int line, std::string_view what) {
  return Fail("line " + std::to_string(line) + ": " + std::string(what),
              errors::Code::kInvalidArgument);
}

// Line numbers count "\n", "\r\n" and a lone "\r" each as one line break.
int LineOf(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

}  // namespace

Result<EnvValues> ParseEnvFile(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // systemd refuses a file with a NUL in it as a whole; a value cut short at one would be wrong.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return LineError(LineOf(text, nul), "a NUL byte");
  }

  enum class State {
    kPreKey, kKey, kPreValue, kValue, kValueEscape, kSingleQuote, kDoubleQuote,
    kDoubleQuoteEscape, kComment
  };
  State state = State::kPreKey;
  EnvValues out;
  std::string key, value;
  // Where trailing whitespace of the key or of an unquoted value begins; npos: none yet.
  size_t keyTrim = std::string::npos, valueTrim = std::string::npos;
  int line = 1, startLine = 1, quoteLine = 1;

  auto push = [&](bool trimValue) -> Status {
    if (trimValue && valueTrim != std::string::npos) value.resize(valueTrim);
    if (json::ValidUtf8(value) != value) return LineError(startLine, "the value is not valid UTF-8");
    out.insert_or_assign(std::move(key), std::move(value));
    key.clear();
    value.clear();
    return {};
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::kPreKey:
        if (c == '#' || c == ';') {
          state = State::kComment;
        } else if (c == '=') {
          // systemd takes the "=" into the name and then finds none; the line has an empty name.
          return LineError(line, "not a valid name");
        } else if (!IsSpace(c)) {
          state = State::kKey;
          startLine = line;
          keyTrim = std::string::npos;
          key.assign(1, c);
        }
        break;
      case State::kKey:
        if (IsLineBreak(c)) return LineError(startLine, "not NAME=VALUE");
        if (c == '=') {
          if (keyTrim != std::string::npos) key.resize(keyTrim);
          if (!IsValidName(key) || json::ValidUtf8(key) != key) {
            return LineError(startLine, "not a valid name");
          }
          state = State::kPreValue;
          valueTrim = std::string::npos;
          break;
        }
        if (!IsSpace(c)) {
          keyTrim = std::string::npos;
        } else if (keyTrim == std::string::npos) {
          keyTrim = key.size();
        }
        key.push_back(c);
        break;
      case State::kPreValue:
        if (IsLineBreak(c)) {
          if (auto pushed = push(false); !pushed) return std::unexpected(pushed.error());
          state = State::kPreKey;
        } else if (c == '\'') {
          state = State::kSingleQuote;
          quoteLine = line;
        } else if (c == '"') {
          state = State::kDoubleQuote;
          quoteLine = line;
        } else if (c == '\\') {
          state = State::kValueEscape;
        } else if (!IsSpace(c)) {
          state = State::kValue;
          value.push_back(c);
        }
        break;
      case State::kValue:
        if (IsLineBreak(c)) {
          if (auto pushed = push(true); !pushed) return std::unexpected(pushed.error());
          state = State::kPreKey;
        } else if (c == '\\') {
          state = State::kValueEscape;
          valueTrim = std::string::npos;
        } else {
          if (!IsSpace(c)) {
            valueTrim = std::string::npos;
          } else if (valueTrim == std::string::npos) {
            valueTrim = value.size();
          }
          value.push_back(c);
        }
        break;
      case State::kValueEscape:
        // A backslash before a line break joins the next line; before anything else it keeps
        // that character as it is.
        state = State::kValue;
        if (!IsLineBreak(c)) value.push_back(c);
        break;
      case State::kSingleQuote:
        if (c == '\'') {
          state = State::kPreValue;
        } else {
          value.push_back(c);
        }
        break;
      case State::kDoubleQuote:
        if (c == '"') {
          state = State::kPreValue;
        } else if (c == '\\') {
          state = State::kDoubleQuoteEscape;
        } else {
          value.push_back(c);
        }
        break;
      case State::kDoubleQuoteEscape:
        state = State::kDoubleQuote;
        if (NeedsEscapeInDoubleQuotes(c)) {
          value.push_back(c);
        } else if (c != '\n') {
          value.push_back('\\');
          value.push_back(c);
        }
        break;
      case State::kComment:
        if (IsLineBreak(c)) state = State::kPreKey;
        break;
    }
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  }

  switch (state) {
    case State::kKey:
      return LineError(startLine, "not NAME=VALUE");
    case State::kSingleQuote:
    case State::kDoubleQuote:
    case State::kDoubleQuoteEscape:
      // systemd takes the rest of the file into the value; here that is an error, since it would
      // swallow the assignments that follow.
      return LineError(quoteLine, "a quote is not closed");
    case State::kPreValue:
    case State::kValueEscape:
      if (auto pushed = push(false); !pushed) return std::unexpected(pushed.error());
      break;
    case State::kValue:
      if (auto pushed = push(true); !pushed) return std::unexpected(pushed.error());
      break;
    case State::kPreKey:
    case State::kComment:
      break;
  }
  return out;
}

Result<EnvValues> ReadEnvFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail("open " + path + ": " + errors::SystemErrorText(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + errors::SystemErrorText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxEnvFileBytes) {
    return Fail(path + ": larger than " + std::to_string(kMaxEnvFileBytes) + " bytes");
  }
  std::string text;
  text.resize(kMaxEnvFileBytes + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + errors::SystemErrorText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxEnvFileBytes) {
    return Fail(path + ": larger than " + std::to_string(kMaxEnvFileBytes) + " bytes");
  }
  text.resize(got);
  auto parsed = ParseEnvFile(text);
  // The text holds secrets: do not leave it in freed memory.
  std::fill(text.begin(), text.end(), '\0');
  if (!parsed) return std::unexpected(parsed.error().Wrap(path + ": "));
  return parsed;
}

std::optional<std::string> ProcessEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<EnvValues> ReadCredentialOverrides(const EnvLookup& env) {
  const auto dir = env("CREDENTIALS_DIRECTORY");
  const auto named = env(kCredentialVariable);
  const bool chosen = named && !named->empty();
  const std::string name = chosen ? *named : kDefaultCredential;
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(std::string(kCredentialVariable) + ": \"" + name + "\" is not a credential's name");
  }
  if (!dir || dir->empty()) {
    if (chosen) {
      return Fail(std::string(kCredentialVariable) + " names credential \"" + name +
                  "\" but CREDENTIALS_DIRECTORY is not set");
    }
    return EnvValues{};
  }
  const std::string path = *dir + "/" + name;
  if (!chosen) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return EnvValues{};
  }
  return ReadEnvFile(path);
}

}  // namespace rowlark::service::config

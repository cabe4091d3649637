#include "service/flow/job/project.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cmath>
#include <optional>

namespace rowlark::service::flow {
namespace {

constexpr std::string_view kInvalid = "项目ID无效: ";
constexpr std::string_view kEmpty = "项目ID变量为空";
// What a database name cannot hold (besides NUL, which is a control character here).
constexpr std::string_view kNotInDatabaseName = "/\\. \"$*<>:|?";
// Databases of the store's own; a project's database never has one of these names.
constexpr std::array<std::string_view, 3> kReservedDatabases = {"admin", "local", "config"};

Error Invalid(std::string reason) {
  return Error(std::string(kInvalid) + reason, errors::Code::kInvalidArgument);
}

// The raw text of the top-level member "#project" when its value is a number: the decoded
// variables hold doubles, the text holds every digit. The last member of that name counts, as it
// does for the decoded object.
class ProjectNumberText {
 public:
  std::optional<std::string> text;

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(json::Value::number_integer_t n) { return Number(std::to_string(n)); }
  bool number_unsigned(json::Value::number_unsigned_t n) { return Number(std::to_string(n)); }
  bool number_float(json::Value::number_float_t, const std::string& raw) { return Number(raw); }
  bool string(std::string&) { return Value(); }
  bool binary(json::Value::binary_t&) { return Value(); }
  bool start_object(size_t) {
    Value();
    ++depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) named_ = k == "#project";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    Value();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value begins: when it is a top-level "#project", it is not a number.
  bool Value() {
    if (depth_ == 1 && named_) text.reset();
    named_ = false;
    return true;
  }
  bool Number(std::string raw) {
    if (depth_ == 1 && named_) text = std::move(raw);
    named_ = false;
    return true;
  }

  size_t depth_ = 0;
  bool named_ = false;
};

std::optional<std::string> RawProjectNumber(std::string_view variablesText) {
  ProjectNumberText found;
  if (!json::Value::sax_parse(variablesText.begin(), variablesText.end(), &found))
    return std::nullopt;
  return found.text;
}

bool DigitsOnly(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A JSON number as sign, significant digits (no leading or trailing zeros) and the power of ten
// of the place before the first digit: equal for two texts exactly when they name one number.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

Decimal ReadDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  int64_t point = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++point) d.digits.push_back(s[i]);
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) d.digits.push_back(s[i]);
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
    // Beyond any double's range; more digits change nothing that matters.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (minus) exponent = -exponent;
  }
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.exponent = d.digits.empty() ? 0 : point + exponent;
  return d;
}

// A text of a job's shown in a message only when it is short (it holds no control character).
std::string Shown(std::string_view s) {
  if (s.size() <= kMaxProjectIdBytes) return fmt::format("\"{}\"", s);
  return fmt::format("of {} bytes", s.size());
}

Result<std::string> NumberText(const json::Value& member, std::string_view variablesText) {
  const std::optional<std::string> raw = RawProjectNumber(variablesText);
  if (!raw) return Fail(Invalid("the number cannot be read from the variables' text"));
  // The parser reports a whole number that fits 64 bits as its value, which has no sign when it
  // is zero; the decoded member keeps the sign of "-0".
  if (*raw == "0" && std::signbit(member.get<double>())) return std::string("-0");
  if (DigitsOnly(*raw)) return *raw;
  std::string written;
  if (!json::AppendNumber(written, member.get<double>())) {
    return Fail(Invalid(fmt::format("the number {} has no text form", Shown(*raw))));
  }
  if (ReadDecimal(written) != ReadDecimal(*raw)) {
    return Fail(Invalid(
        fmt::format("the number {} would become {}, another number", Shown(*raw), written)));
  }
  return written;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> ProjectId(const json::Value& member, std::string_view variablesText) {
  Result<std::string> id;
  if (member.is_null()) {
    id = std::string();
  } else if (member.is_string()) {
    id = member.get<std::string>();
  } else if (member.is_number()) {
    id = NumberText(member, variablesText);
  } else {
    id = json::Marshal(member);
  }
  if (!id) return id;
  if (auto checked = CheckProjectId(*id); !checked) return Fail(checked.error());
  return id;
}

Status CheckProjectId(std::string_view id) {
  if (id.empty()) return Fail(std::string(kEmpty), errors::Code::kInvalidArgument);
  // Control characters first: an id holding one is never quoted (it would cut or garble the
  // message and the log line).
  for (size_t i = 0; i < id.size();) {
    const size_t n = json::Utf8SequenceLength(id, i);
    if (n == 0) return Fail(Invalid(fmt::format("not valid UTF-8 at byte {}", i)));
    const auto c = static_cast<unsigned char>(id[i]);
    uint32_t code = c;
    if (n == 2) code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(id[i + 1]) & 0x3Fu);
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F && n == 2)) {
      return Fail(Invalid(fmt::format("a control character (U+{:04X}) at byte {}", code, i)));
    }
    i += n;
  }
  if (id.size() > kMaxProjectIdBytes) {
    return Fail(Invalid(fmt::format("{} bytes long, more than the {} a project id may have",
                                    id.size(), kMaxProjectIdBytes)));
  }
  if (const size_t at = id.find_first_of(kNotInDatabaseName); at != std::string_view::npos) {
    return Fail(
        Invalid(fmt::format("\"{}\" holds \"{}\", which a database name cannot hold", id, id[at])));
  }
  const std::string lower = AsciiLower(id);
  for (std::string_view reserved : kReservedDatabases) {
    if (lower == reserved) {
      return Fail(Invalid(fmt::format("\"{}\" names a database of the store's own", id)));
    }
  }
  if (id == kPlatformTokenField) {
    return Fail(Invalid(fmt::format("\"{}\" is the field of the platform-wide token", id)));
  }
  return {};
}

}  // namespace rowlark::service::flow

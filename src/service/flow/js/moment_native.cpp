// Each step below follows what Moment.js 2.29.1 runs for it in a local moment. Where the zone's
// offset is one constant O over the chain's span, local time is UTC shifted by O: the steps work on
// local milliseconds as on UTC ones (no day is longer than 24 hours), and O comes back only where
// Moment.js reads the instant itself (valueOf, unix, the ISO text, "X", "x", "Z", "ZZ"). Whatever
// the steps do not cover (other units, tokens that need the locale, invalid or overflowing dates,
// a year outside 1000-9999, escapes in a literal) ends the reading with no answer.
#include "service/flow/js/moment_native.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include "service/util/timex/civil.h"

namespace rowlark::service::flow::js {
namespace {

namespace civil = util::timex::civil;

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

int64_t FloorDiv(int64_t a, int64_t b) { return civil::FloorDiv(a, b); }
int64_t Mod(int64_t a, int64_t b) { return civil::FloorMod(a, b); }

// Moment's daysInMonth: a month (0-11) outside its range carries into the year.
int64_t DaysInMonth(int64_t year, int64_t month) {
  return civil::DaysInMonth(year + FloorDiv(month, 12), Mod(month, 12) + 1);
}

// Date.UTC(y, m, d): the month (0-11) and the day may overflow.
int64_t StartOfDate(int64_t y, int64_t m, int64_t d) {
  return civil::DaysFromCivil(y + FloorDiv(m, 12), Mod(m, 12) + 1, d) * kMsPerDay;
}

const int64_t kFirstTime = StartOfDate(1000, 0, 1);
const int64_t kLastTime = StartOfDate(10000, 0, 1) - 1;

bool InRange(int64_t t) { return t >= kFirstTime && t <= kLastTime; }

struct Fields {
  int64_t year;
  int64_t month;  // 0-11
  int64_t date;
  int64_t hour, minute, second, ms;
  int64_t day;  // 0 is Sunday
  int64_t day_of_year;  // from 1
  int64_t time_of_day;
};

Fields Split(int64_t t) {
  const int64_t days = FloorDiv(t, kMsPerDay);
  Fields f{};
  f.time_of_day = t - days * kMsPerDay;
  const civil::Date date = civil::CivilFromDays(days);
  f.year = date.year;
  f.month = date.month - 1;
  f.date = date.day;
  f.hour = f.time_of_day / kMsPerHour;
  f.minute = f.time_of_day / kMsPerMinute % 60;
  f.second = f.time_of_day / kMsPerSecond % 60;
  f.ms = f.time_of_day % kMsPerSecond;
  f.day = Mod(days + 4, 7);
  f.day_of_year = days - civil::DaysFromCivil<int64_t>(f.year, 1, 1) + 1;
  return f;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of s[at, at + n) as a number; -1 when one is not a digit.
int64_t Digits(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (k >= s.size() || !IsDigit(s[k])) return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// The texts Moment reads as 'YYYY-MM-DD', with ' HH', ' HH:mm' or ' HH:mm:ss' after (or 'T' in
// place of the space), when every field is in range.
std::optional<int64_t> ParseIsoDate(std::string_view s) {
  if (s.size() != 10 && s.size() != 13 && s.size() != 16 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  const int64_t year = Digits(s, 0, 4), month = Digits(s, 5, 2), date = Digits(s, 8, 2);
  int64_t hour = 0, minute = 0, second = 0;
  if (s.size() > 10) {
    if (s[10] != ' ' && s[10] != 'T') return std::nullopt;
    hour = Digits(s, 11, 2);
    if (s.size() > 13) {
      if (s[13] != ':') return std::nullopt;
      minute = Digits(s, 14, 2);
    }
    if (s.size() > 16) {
      if (s[16] != ':') return std::nullopt;
      second = Digits(s, 17, 2);
    }
  }
  if (year < 1000 || month < 1 || month > 12 || date < 1 || date > DaysInMonth(year, month - 1) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return StartOfDate(year, month - 1, date) + hour * kMsPerHour + minute * kMsPerMinute + second * kMsPerSecond;
}

// What `add(n, unit)` moves by, per unit of n; the spellings Moment's aliases map to a duration
// field, exactly as written.
struct Step {
  int64_t months = 0, days = 0, ms = 0;
};
std::optional<Step> DurationUnit(std::string_view u) {
  struct Entry {
    std::string_view names[3];
    Step step;
  };
  static constexpr Entry kUnits[] = {
      {{"years", "year", "y"}, {12, 0, 0}},          {{"quarters", "quarter", "Q"}, {3, 0, 0}},
      {{"months", "month", "M"}, {1, 0, 0}},         {{"weeks", "week", "w"}, {0, 7, 0}},
      {{"days", "day", "d"}, {0, 1, 0}},             {{"hours", "hour", "h"}, {0, 0, kMsPerHour}},
      {{"minutes", "minute", "m"}, {0, 0, kMsPerMinute}}, {{"seconds", "second", "s"}, {0, 0, kMsPerSecond}},
      {{"milliseconds", "millisecond", "ms"}, {0, 0, 1}},
  };
  for (const Entry& e : kUnits) {
    for (std::string_view name : e.names) {
      if (u == name) return e.step;
    }
  }
  return std::nullopt;
}

enum class Unit { kYear, kQuarter, kMonth, kWeek, kIsoWeek, kDay, kHour, kMinute, kSecond, kMillisecond };
std::optional<Unit> PeriodUnit(std::string_view u) {
  struct Entry {
    std::string_view names[3];
    Unit unit;
  };
  static constexpr Entry kUnits[] = {
      {{"year", "years", "y"}, Unit::kYear},          {{"quarter", "quarters", "Q"}, Unit::kQuarter},
      {{"month", "months", "M"}, Unit::kMonth},       {{"week", "weeks", "w"}, Unit::kWeek},
      {{"isoWeek", "isoWeeks", "W"}, Unit::kIsoWeek}, {{"day", "days", "d"}, Unit::kDay},
      {{"date", "dates", "D"}, Unit::kDay},           {{"hour", "hours", "h"}, Unit::kHour},
      {{"minute", "minutes", "m"}, Unit::kMinute},    {{"second", "seconds", "s"}, Unit::kSecond},
      {{"millisecond", "milliseconds", "ms"}, Unit::kMillisecond},
  };
  for (const Entry& e : kUnits) {
    for (std::string_view name : e.names) {
      if (u == name) return e.unit;
    }
  }
  return std::nullopt;
}

int64_t AddMonths(int64_t t, int64_t months) {
  const Fields f = Split(t);
  const int64_t month = f.month + months;
  const int64_t date = std::min(f.date, DaysInMonth(f.year, month));
  return StartOfDate(f.year, month, date) + f.time_of_day;
}

// startOf (end false) or endOf (end true).
int64_t Boundary(int64_t t, Unit unit, bool end) {
  const Fields f = Split(t);
  const int64_t next = end ? 1 : 0;
  const int64_t last = end ? -1 : 0;
  switch (unit) {
    case Unit::kYear:
      return StartOfDate(f.year + next, 0, 1) + last;
    case Unit::kQuarter:
      return StartOfDate(f.year, f.month - f.month % 3 + 3 * next, 1) + last;
    case Unit::kMonth:
      return StartOfDate(f.year, f.month + next, 1) + last;
    case Unit::kWeek:  // the English locale's weeks start on Sunday
      return StartOfDate(f.year, f.month, f.date - f.day + 7 * next) + last;
    case Unit::kIsoWeek:
      return StartOfDate(f.year, f.month, f.date - ((f.day == 0 ? 7 : f.day) - 1) + 7 * next) + last;
    case Unit::kDay:
      return StartOfDate(f.year, f.month, f.date + next) + last;
    case Unit::kHour:
      return end ? t + kMsPerHour - Mod(t, kMsPerHour) - 1 : t - Mod(t, kMsPerHour);
    case Unit::kMinute:
      return end ? t + kMsPerMinute - Mod(t, kMsPerMinute) - 1 : t - Mod(t, kMsPerMinute);
    case Unit::kSecond:
      return end ? t + kMsPerSecond - Mod(t, kMsPerSecond) - 1 : t - Mod(t, kMsPerSecond);
    case Unit::kMillisecond:
      return t;
  }
  return t;
}

// Moment's zeroFill for a number that is not negative.
void ZeroFill(std::string& out, int64_t v, size_t width, bool sign = false) {
  const std::string digits = std::to_string(v);
  if (sign) out.push_back('+');
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// Length of the token the format's tokenizer takes at s[q] (the alternatives after its optional
// backslash, in their order), for a character that can start one; 1 for any other.
size_t TokenLength(std::string_view s, size_t q) {
  const auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
  const auto run = [&](char ch, size_t max) {
    size_t k = 0;
    while (k < max && at(q + k) == ch) ++k;
    return k;
  };
  const char c = s[q];
  if ((c == 'H' || c == 'h') && at(q + 1) == 'm' && at(q + 2) == 'm') {
    return at(q + 3) == 's' && at(q + 4) == 's' ? 5 : 3;
  }
  switch (c) {
    case 'M':
      return at(q + 1) == 'o' ? 2 : run('M', 4);
    case 'D':
      if (at(q + 1) == 'o') return 2;
      if (at(q + 1) == 'D' && at(q + 2) == 'D' && at(q + 3) == 'o') return 4;
      return run('D', 4);
    case 'd':
      if (at(q + 1) == 'd') return run('d', 4);
      return at(q + 1) == 'o' ? 2 : 1;
    case 'w':
    case 'W': {
      const char n = at(q + 1);
      return n == 'o' || n == '|' || n == c ? 2 : 1;
    }
    case 'Q':
      return at(q + 1) == 'o' ? 2 : 1;
    case 'N':
      return run('N', 5);
    case 'Y': {
      const size_t k = run('Y', 6);
      return k >= 4 ? k : k >= 2 ? 2 : 1;
    }
    case 'y': {
      const size_t k = run('y', 4);
      return k >= 2 ? k : at(q + 1) == 'o' ? 2 : 1;
    }
    case 'g':
    case 'G': {
      const size_t k = run(c, 5);
      return k >= 4 ? k : k >= 2 ? 2 : 1;
    }
    case 'h':
    case 'H':
    case 'k':
    case 'm':
    case 's':
    case 'z':
    case 'Z':
      return at(q + 1) == c ? 2 : 1;
    case 'S':
      return run('S', 9);
    default:
      return 1;
  }
}

// Characters that start a token with a formatting function (every token they start has one, but
// for "w|", "W|" and a lone "g" or "G", which are refused with the rest).
bool StartsFunctionToken(char c) {
  return std::string_view("MDdwWQNYygGeEaAhHkmsSxXzZ").find(c) != std::string_view::npos;
}

// Tokens whose formatting function gives a field as a number, zero-filled to a width (0: none).
enum class Field { kYear, kYearOfCentury, kMonth, kDate, kDayOfYear, kDay, kIsoDay, kQuarter, kHour, kHour12, kHour24, kMinute, kSecond };
struct NumberToken {
  std::string_view token;
  Field field;
  size_t width;
};
constexpr NumberToken kNumberTokens[] = {
    {"Y", Field::kYear, 4},       {"YY", Field::kYearOfCentury, 2}, {"YYYY", Field::kYear, 4},
    {"YYYYY", Field::kYear, 5},   {"M", Field::kMonth, 0},          {"MM", Field::kMonth, 2},
    {"D", Field::kDate, 0},       {"DD", Field::kDate, 2},          {"DDD", Field::kDayOfYear, 0},
    {"DDDD", Field::kDayOfYear, 3}, {"d", Field::kDay, 0},          {"e", Field::kDay, 0},
    {"E", Field::kIsoDay, 0},     {"Q", Field::kQuarter, 0},        {"H", Field::kHour, 0},
    {"HH", Field::kHour, 2},      {"h", Field::kHour12, 0},         {"hh", Field::kHour12, 2},
    {"k", Field::kHour24, 0},     {"kk", Field::kHour24, 2},        {"m", Field::kMinute, 0},
    {"mm", Field::kMinute, 2},    {"s", Field::kSecond, 0},         {"ss", Field::kSecond, 2},
};

int64_t Hour12(const Fields& f) { return f.hour % 12 == 0 ? 12 : f.hour % 12; }

int64_t FieldValue(const Fields& f, Field field) {
  switch (field) {
    case Field::kYear: return f.year;
    case Field::kYearOfCentury: return f.year % 100;
    case Field::kMonth: return f.month + 1;
    case Field::kDate: return f.date;
    case Field::kDayOfYear: return f.day_of_year;
    case Field::kDay: return f.day;  // "e" too: the English locale's weeks start on Sunday
    case Field::kIsoDay: return f.day == 0 ? 7 : f.day;
    case Field::kQuarter: return f.month / 3 + 1;
    case Field::kHour: return f.hour;
    case Field::kHour12: return Hour12(f);
    case Field::kHour24: return f.hour == 0 ? 24 : f.hour;
    case Field::kMinute: return f.minute;
    case Field::kSecond: return f.second;
  }
  return 0;
}

// Moment's offset(): the sign, then hours and minutes of the offset (a whole number of minutes).
void AppendOffset(std::string& out, int64_t offset_ms, std::string_view separator) {
  const int64_t minutes = offset_ms / kMsPerMinute;
  out.push_back(minutes < 0 ? '-' : '+');
  ZeroFill(out, std::abs(minutes) / 60, 2);
  out.append(separator);
  ZeroFill(out, std::abs(minutes) % 60, 2);
}

// A moment as formatting sees it: its local time, and the zone's offset, whose difference is the
// instant.
struct Local {
  int64_t t;
  int64_t offset;
  int64_t Instant() const { return t - offset; }
};

// Appends what the token's formatting function gives; false for a token not covered (ordinals,
// names, eras, week years, zone names: the locale's or the zone database's).
bool AppendToken(std::string& out, std::string_view token, Local m, const Fields& f) {
  for (const NumberToken& n : kNumberTokens) {
    if (n.token == token) {
      ZeroFill(out, FieldValue(f, n.field), n.width);
      return true;
    }
  }
  if (token == "YYYYYY") {
    ZeroFill(out, f.year, 6, true);
  } else if (token == "hmm" || token == "hmmss" || token == "Hmm" || token == "Hmmss") {
    out.append(std::to_string(token[0] == 'h' ? Hour12(f) : f.hour));
    ZeroFill(out, f.minute, 2);
    if (token.size() == 5) ZeroFill(out, f.second, 2);
  } else if (token[0] == 'S') {
    if (token.size() == 1) {
      out.append(std::to_string(f.ms / 100));
    } else if (token.size() == 2) {
      ZeroFill(out, f.ms / 10, 2);
    } else {
      int64_t v = f.ms;
      for (size_t k = 3; k < token.size(); ++k) v *= 10;
      ZeroFill(out, v, token.size());
    }
  } else if (token == "a" || token == "A") {
    const bool pm = f.hour > 11;
    out.append(token == "a" ? (pm ? "pm" : "am") : (pm ? "PM" : "AM"));
  } else if (token == "Z") {
    AppendOffset(out, m.offset, ":");
  } else if (token == "ZZ") {
    AppendOffset(out, m.offset, "");
  } else if (token == "X") {
    out.append(std::to_string(FloorDiv(m.Instant(), kMsPerSecond)));
  } else if (token == "x") {
    out.append(std::to_string(m.Instant()));
  } else {
    return false;
  }
  return true;
}

// Moment.js keeps its compiled formats in a plain object and calls what it finds there under the
// format's text: a name Object.prototype holds in a new context (the engine's V8) finds that
// property instead of a compiled format, and gives a TypeError or an odd value.
bool NamesObjectPrototype(std::string_view s) {
  static constexpr std::string_view kNames[] = {
      "constructor",      "__defineGetter__", "__defineSetter__", "hasOwnProperty",
      "__lookupGetter__", "__lookupSetter__", "isPrototypeOf",    "propertyIsEnumerable",
      "toString",         "valueOf",          "__proto__",        "toLocaleString",
  };
  return std::find(std::begin(kNames), std::end(kNames), s) != std::end(kNames);
}

// moment.format(fmt) for a valid moment in the English locale.
std::optional<std::string> Format(std::string_view s, Local m) {
  if (NamesObjectPrototype(s)) return std::nullopt;
  const int64_t t = m.t;
  // Long date formats ("L", "LT", "l") are the locale's; line breaks are skipped by the tokenizer;
  // a backslash (which a literal here cannot hold) would make the next token text.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 'L' || c == 'l' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    const size_t len = json::Utf8SequenceLength(s, i);
    if (len == 0) return std::nullopt;
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return std::nullopt;
    }
    i += len;
  }
  const Fields f = Split(t);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t p = 0; p < s.size();) {
    const char c = s[p];
    if (c == '[') {
      // "[" up to the last "]" before the next "[": the text between, as it stands. The search
      // stays within that stretch, so a run of "[" costs linear time.
      const size_t next = s.find('[', p + 1);
      const std::string_view stretch = s.substr(p + 1, (next == std::string_view::npos ? s.size() : next) - p - 1);
      if (const size_t close = stretch.rfind(']'); close != std::string_view::npos) {
        out.append(stretch.substr(0, close));
        p += close + 2;
        continue;
      }
      out.push_back('[');
      ++p;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t len = json::Utf8SequenceLength(s, p);
      out.append(s.substr(p, len));
      p += len;
      continue;
    }
    const size_t len = TokenLength(s, p);
    const std::string_view token = s.substr(p, len);
    if (StartsFunctionToken(c)) {
      if (!AppendToken(out, token, m, f)) return std::nullopt;
    } else {
      out.append(token);
    }
    p += len;
  }
  return out;
}

std::string IsoText(int64_t t) {
  const Fields f = Split(t);
  std::string out;
  out.reserve(24);
  ZeroFill(out, f.year, 4);
  out.push_back('-');
  ZeroFill(out, f.month + 1, 2);
  out.push_back('-');
  ZeroFill(out, f.date, 2);
  out.push_back('T');
  ZeroFill(out, f.hour, 2);
  out.push_back(':');
  ZeroFill(out, f.minute, 2);
  out.push_back(':');
  ZeroFill(out, f.second, 2);
  out.push_back('.');
  ZeroFill(out, f.ms, 3);
  out.push_back('Z');
  return out;
}

// Reads the call; white space as the classifier of library calls allows it.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Take(char c) {
    Space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::string_view Word() {
    Space();
    const size_t start = i_;
    while (i_ < s_.size() && IsWordChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A quoted text without escapes or line breaks.
  std::optional<std::string_view> String() {
    Space();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return std::nullopt;
    const char quote = s_[i_++];
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != quote) {
      if (s_[i_] == '\\' || s_[i_] == '\n' || s_[i_] == '\r') return std::nullopt;
      ++i_;
    }
    if (i_ >= s_.size()) return std::nullopt;
    return s_.substr(start, i_++ - start);
  }
  bool PeekString() {
    Space();
    return i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"');
  }
  // A decimal integer literal, optionally negated, of at most six digits (the times stay exact).
  std::optional<int64_t> Integer() {
    const bool negative = Take('-');
    Space();
    const size_t start = i_;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    const size_t n = i_ - start;
    if (n == 0 || n > 6 || (n > 1 && s_[start] == '0')) return std::nullopt;
    if (i_ < s_.size() && (IsWordChar(s_[i_]) || s_[i_] == '.')) return std::nullopt;
    const int64_t v = Digits(s_, start, n);
    return negative ? -v : v;
  }
  bool AtEnd() {
    Take(';');
    Space();
    return i_ == s_.size();
  }

 private:
  static bool IsWordChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80 || c == '\\';
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};

enum class End { kMoment, kFormat, kValueOf, kUnix, kIsoText };

struct Operation {
  enum Kind { kAdd, kStartOf, kEndOf } kind;
  Step step;
  int64_t amount = 0;
  Unit unit = Unit::kMillisecond;
};

}  // namespace

struct LocalZone::Rules {
  std::unique_ptr<icu::BasicTimeZone> zone;

  static std::shared_ptr<const LocalZone> Adopt(icu::TimeZone* made);
};

LocalZone::LocalZone(std::unique_ptr<const Rules> rules, std::string id) : rules_(std::move(rules)), id_(std::move(id)) {}
LocalZone::~LocalZone() = default;

std::shared_ptr<const LocalZone> LocalZone::Rules::Adopt(icu::TimeZone* made) {
  std::unique_ptr<icu::TimeZone> zone(made);
  if (zone == nullptr) return nullptr;
  icu::UnicodeString name;
  zone->getID(name);
  // ICU answers an id it does not know with a zone of that name (at UTC).
  if (name == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return nullptr;
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) return nullptr;
  zone.release();
  auto rules = std::make_unique<Rules>();
  rules->zone.reset(basic);
  // The first transition query builds the zone's rule tables; done here, later queries only read.
  icu::TimeZoneTransition first;
  basic->getNextTransition(0.0, false, first);
  std::string id;
  name.toUTF8String(id);
  return std::shared_ptr<const LocalZone>(new LocalZone(std::move(rules), std::move(id)));
}

std::shared_ptr<const LocalZone> LocalZone::Default() { return Rules::Adopt(icu::TimeZone::createDefault()); }

std::shared_ptr<const LocalZone> LocalZone::Open(std::string_view id) {
  return Rules::Adopt(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
}

std::optional<int64_t> LocalZone::FixedOffsetMs(int64_t from_ms, int64_t to_ms) const {
  if (from_ms > to_ms) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  rules_->zone->getOffset(static_cast<UDate>(from_ms), false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::TimeZoneTransition next;
  if (rules_->zone->getNextTransition(static_cast<UDate>(from_ms), false, next) &&
      next.getTime() <= static_cast<UDate>(to_ms)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(raw) + dst;
}

std::optional<json::Value> MomentCallNative(std::string_view source, double (*now)(), const LocalZone& zone) {
  // This runs outside the engine's time and heap limits: a longer text (a format of thousands of
  // tokens, each giving up to 13 characters) is left to the engine, whose limits bound it.
  constexpr size_t kMaxSource = 1024;
  constexpr size_t kMaxOperations = 16;
  if (source.size() > kMaxSource) return std::nullopt;
  Reader r(source);
  if (r.Word() != "moment" || !r.Take('(')) return std::nullopt;
  std::optional<std::string_view> date;
  if (!r.Take(')')) {
    date = r.String();
    if (!date || !r.Take(')')) return std::nullopt;
  }
  std::vector<Operation> operations;
  End end = End::kMoment;
  std::string_view format;
  while (end == End::kMoment && r.Take('.')) {
    const std::string_view method = r.Word();
    if (!r.Take('(')) return std::nullopt;
    if (method == "add" || method == "subtract") {
      const auto amount = r.Integer();
      if (!amount || !r.Take(',')) return std::nullopt;
      const auto unit = r.String();
      const auto step = unit ? DurationUnit(*unit) : std::nullopt;
      if (!step) return std::nullopt;
      operations.push_back({Operation::kAdd, *step, method == "add" ? *amount : -*amount});
    } else if (method == "startOf" || method == "endOf") {
      const auto name = r.String();
      const auto unit = name ? PeriodUnit(*name) : std::nullopt;
      if (!unit) return std::nullopt;
      operations.push_back({method == "startOf" ? Operation::kStartOf : Operation::kEndOf, {}, 0, *unit});
    } else if (method == "format") {
      end = End::kFormat;
      if (r.PeekString()) {
        const auto text = r.String();
        if (!text) return std::nullopt;
        format = *text;
      }
    } else if (method == "valueOf") {
      end = End::kValueOf;
    } else if (method == "unix") {
      end = End::kUnix;
    } else if (method == "toISOString" || method == "toJSON") {
      end = End::kIsoText;
    } else {
      return std::nullopt;
    }
    if (!r.Take(')') || operations.size() > kMaxOperations) return std::nullopt;
  }
  if (!r.AtEnd()) return std::nullopt;

  // The chain runs on local time; the offset it assumed is checked over the whole span after.
  int64_t t;
  std::optional<int64_t> assumed;
  if (date) {
    const auto parsed = ParseIsoDate(*date);
    if (!parsed) return std::nullopt;
    t = *parsed;
  } else {
    const double clock = std::floor(now());
    if (!(clock >= static_cast<double>(kFirstTime) && clock <= static_cast<double>(kLastTime))) return std::nullopt;
    const auto instant = static_cast<int64_t>(clock);
    assumed = zone.FixedOffsetMs(instant, instant);
    if (!assumed || std::abs(*assumed) >= kMsPerDay) return std::nullopt;
    t = instant + *assumed;
    if (!InRange(t)) return std::nullopt;
  }
  int64_t lowest = t, highest = t;
  for (const Operation& op : operations) {
    if (op.kind == Operation::kAdd) {
      // Months first (the day kept within the month), then days, then the time.
      if (op.step.months != 0) t = AddMonths(t, op.step.months * op.amount);
      t += op.step.days * op.amount * kMsPerDay + op.step.ms * op.amount;
    } else {
      t = Boundary(t, op.unit, op.kind == Operation::kEndOf);
    }
    if (!InRange(t)) return std::nullopt;
    lowest = std::min(lowest, t);
    highest = std::max(highest, t);
  }
  // Every local time the steps reach (and the instants just past them that a boundary reads)
  // lies within a day of its instant, offsets being shorter than a day: with the offset fixed
  // from two days before the lowest to two days after the highest, each converts by that offset
  // both ways, and gaps and repeated hours lie elsewhere. Moment reads the offset rounded to whole
  // minutes, and startOf('minute') and finer work on the instant: other offsets are left alone.
  const auto offset = zone.FixedOffsetMs(lowest - 2 * kMsPerDay, highest + 2 * kMsPerDay);
  if (!offset || *offset % kMsPerMinute != 0 || std::abs(*offset) >= kMsPerDay) return std::nullopt;
  if (assumed && *assumed != *offset) return std::nullopt;
  const Local m{t, *offset};
  if (!InRange(m.Instant())) return std::nullopt;
  switch (end) {
    case End::kFormat: {
      auto text = Format(format.empty() ? "YYYY-MM-DDTHH:mm:ssZ" : format, m);
      if (!text) return std::nullopt;
      return json::Value(std::move(*text));
    }
    case End::kValueOf:
      return json::Value(static_cast<double>(m.Instant()));
    case End::kUnix:
      return json::Value(static_cast<double>(FloorDiv(m.Instant(), kMsPerSecond)));
    case End::kMoment:
    case End::kIsoText:
      return json::Value(IsoText(m.Instant()));
  }
  return std::nullopt;
}

}  // namespace rowlark::service::flow::js

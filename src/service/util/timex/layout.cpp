// Layout choice and parsing of date texts.
#include <algorithm>

#include <fmt/format.h>

#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace rowlark::service::util::timex {
namespace {

using Kind = LayoutElem::Kind;

LayoutElem Field(Kind kind) { return LayoutElem{kind, {}, 0}; }
LayoutElem Literal(std::string_view text) { return LayoutElem{Kind::kLiteral, std::string(text), 0}; }
// The element stands for the dot and its digits together, so layouts add no "." literal before it.
LayoutElem Fraction(int digits) { return LayoutElem{Kind::kFraction, {}, digits}; }

Layout DateOnly() {
  return Layout{{Field(Kind::kYear), Literal("-"), Field(Kind::kMonth), Literal("-"),
                 Field(Kind::kDay)}};
}

// Extends the date layout with a time of day in whole seconds; the fraction and zone are left to
// FormatTimeFormat.
Layout Base(bool t_separator) {
  Layout l = DateOnly();
  for (LayoutElem e : {Literal(t_separator ? "T" : " "), Field(Kind::kHour), Literal(":"),
                       Field(Kind::kMinute), Literal(":"), Field(Kind::kSecond)}) {
    // Initializer-list elements are const, so the loop takes each by value and moves that copy.
    l.elems.push_back(std::move(e));
  }
  return l;
}

// Plain comparison ignores the locale and accepts negative char values, such as UTF-8 bytes.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` ASCII digits at `pos`.
bool Digits(std::string_view v, size_t& pos, size_t n, int64_t& out) {
  // Needs pos <= v.size(), or the unsigned subtraction wraps. A failed read leaves `pos` and `out`
  // untouched, which the optional second hour digit relies on.
  if (v.size() - pos < n) return false;
  int64_t x = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(v[pos + k])) return false;
    x = x * 10 + (v[pos + k] - '0');
  }
  pos += n;
  out = x;
  return true;
}

// The unexpected value converts to a Result of any type, so callers return it directly.
[[nodiscard]] std::unexpected<Error> ParseError(std::string_view value, std::string_view why) {
  return Fail(fmt::format("parsing time \"{}\": {}", value, why), errors::Code::kInvalidArgument);
}

}  // namespace

std::string Layout::String() const {
  std::string out;
  for (const LayoutElem& e : elems) {
    switch (e.kind) {
      case Kind::kYear: out += "YYYY"; break;
      case Kind::kMonth: out += "MM"; break;
      case Kind::kDay: out += "DD"; break;
      case Kind::kHour: out += "hh"; break;
      case Kind::kMinute: out += "mm"; break;
      case Kind::kSecond: out += "ss"; break;
      case Kind::kFraction:
        out.push_back('.');
        out.append(static_cast<size_t>(e.digits), '0');
        break;
      case Kind::kLiteral: out += e.literal; break;
    }
  }
  return out;
}

// Picks the layout from the text's length and the presence of "T" and "Z", without validating it;
// a text that doesn't fit fails later in ConvertStringToTime.
Layout FormatTimeFormat(std::string_view data) {
  const size_t n = data.size();
  if (n == 10) return DateOnly();
  Layout l = Base(data.find('T') != std::string_view::npos);
  if (data.find('Z') != std::string_view::npos) {
    if (n == 20) {
      l.elems.push_back(Literal("Z"));
    } else if (n >= 22) {
      // The fixed parts take 19 characters, the dot 1 and "Z" 1, so "2024-03-01T08:05:09.123Z"
      // with 24 gives 3 digits.
      l.elems.push_back(Fraction(static_cast<int>(n - 21)));
      l.elems.push_back(Literal("Z"));
    }
  } else if (n == 25) {
    // The last six characters, such as "+08:00", become a literal that the parser matches as text.
    l.elems.push_back(Literal(data.substr(n - 6)));
  } else if (n >= 27) {
    // As above with a six-character offset: "2024-03-01T08:05:09.123+08:00" has 29 characters,
    // giving 3 digits.
    l.elems.push_back(Fraction(static_cast<int>(n - 26)));
    l.elems.push_back(Literal(data.substr(n - 6)));
  }
  return l;
}

// Walks the layout with one cursor, `pos`, which each element moves past what it matched. Fields
// the layout lacks keep their defaults, so a date alone means midnight.
Result<Time> ConvertStringToTime(const Layout& layout, std::string_view value, Location location) {
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  size_t pos = 0;
  for (size_t k = 0; k < layout.elems.size(); ++k) {
    const LayoutElem& e = layout.elems[k];
    switch (e.kind) {
      case Kind::kYear:
        if (!Digits(value, pos, 4, year)) return ParseError(value, "bad year");
        break;
      case Kind::kMonth:
        if (!Digits(value, pos, 2, month) || month < 1 || month > 12) {
          return ParseError(value, "month out of range");
        }
        break;
      case Kind::kDay:
        // The upper bound waits until the whole text is read, since year and month may come later
        // in a layout.
        if (!Digits(value, pos, 2, day) || day < 1) return ParseError(value, "day out of range");
        break;
      case Kind::kHour: {
        if (!Digits(value, pos, 1, hour)) return ParseError(value, "hour out of range");
        int64_t second_digit;
        // The hour may have one digit: in "8:05" the second read fails on ":" and hour stays 8.
        if (pos < value.size() && Digits(value, pos, 1, second_digit)) {
          hour = hour * 10 + second_digit;
        }
        if (hour > 23) return ParseError(value, "hour out of range");
        break;
      }
      case Kind::kMinute:
        if (!Digits(value, pos, 2, minute) || minute > 59) {
          return ParseError(value, "minute out of range");
        }
        break;
      case Kind::kSecond: {
        if (!Digits(value, pos, 2, second) || second > 59) {
          return ParseError(value, "second out of range");
        }
        // A fraction the layout does not name is still taken here; it is dropped anyway.
        const bool layout_has_fraction =
            k + 1 < layout.elems.size() && layout.elems[k + 1].kind == Kind::kFraction;
        // A dot without a digit after it is not consumed, so the next element or the final length
        // check rejects it.
        if (!layout_has_fraction && pos + 1 < value.size() && value[pos] == '.' &&
            IsDigit(value[pos + 1])) {
          ++pos;
          while (pos < value.size() && IsDigit(value[pos])) ++pos;
        }
        break;
      }
      case Kind::kFraction: {
        if (pos >= value.size() || value[pos] != '.') return ParseError(value, "missing fraction");
        ++pos;
        // Only checked, never summed: a layout may ask for thousands of fraction digits.
        const size_t n = static_cast<size_t>(e.digits);
        // The length test must come first, as it keeps the iterators within the text.
        if (value.size() - pos < n || !std::all_of(value.begin() + pos, value.begin() + pos + n, IsDigit)) {
          return ParseError(value, "bad fraction");
        }
        pos += n;
        break;
      }
      case Kind::kLiteral:
        // substr shortens at the end of the text, so a truncated value compares unequal and is
        // reported here.
        if (value.substr(pos, e.literal.size()) != e.literal) {
          return ParseError(value, fmt::format("expected \"{}\"", e.literal));
        }
        pos += e.literal.size();
        break;
    }
  }
  if (pos != value.size()) return ParseError(value, "extra text");
  // Month is already within 1 to 12, as DaysInMonth's table lookup needs. "2023-02-29" fails here,
  // 29 being above 28.
  if (day > civil::DaysInMonth(year, month)) return ParseError(value, "day out of range");
  return Date(year, month, day, hour, minute, second, location);
}

}  // namespace rowlark::service::util::timex

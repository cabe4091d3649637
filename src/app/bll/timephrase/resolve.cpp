/*
 * Turns a time phrase into the texts of a start and an end, or of one time, relative to an instant
 * the caller passes in. resolveTimePhrase tries the fixed phrases, the empty text and the 前, 后 and
 * 当前 prefixes in turn, and reads what is left as a written date. For 前 and 后, Counted splits the
 * text into count, unit and optional 当前 ending, then PastBounds or FutureBounds does the calendar
 * arithmetic with the timex helpers. Bounds travel as results and become text after both are
 * checked. A rejected count or bound is logged and gives a default outcome.
 */
#include <charconv>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/bll/timephrase/timephrase.h"
#include "service/logger/logger.h"
#include "service/util/numberx/numberx.h"

namespace rowlark::app::bll {

using service::flow::DebugLine;

namespace {

namespace logger = service::logger;
using Wide = __int128;
using Outcome = TimePhraseOutcome;

constexpr std::string_view kPast = "前";
constexpr std::string_view kFuture = "后";
// Plays two parts: as a prefix it asks for the period around T (当前周), as an ending it ties a
// counted span to T itself instead of to period boundaries (前3天当前).
constexpr std::string_view kCurrent = "当前";

// Either bound may hold an error from a timex helper. Range dereferences both without looking, so
// callers must check them first.
struct Bounds {
  Result<timex::Time> start;
  Result<timex::Time> end;
};

Outcome Range(const Bounds& b) {
  return Outcome{Outcome::Kind::kRange, timex::TimeText(*b.start), timex::TimeText(*b.end), {}};
}
// A range with two empty texts answers a phrase whose prefix is known but whose unit is not. It
// differs from the default Outcome, which stands for a count, bound or date that failed.
Outcome EmptyRange() { return Outcome{Outcome::Kind::kRange, "", "", {}}; }
Outcome Text(std::string text) { return Outcome{Outcome::Kind::kText, {}, {}, std::move(text)}; }

// The week day with Sunday as 7, so that weeks run Monday to Sunday.
int64_t WeekDay(const timex::Fields& f) { return f.weekday == 0 ? 7 : f.weekday; }
// Whole months from the first month of the current quarter.
int64_t QuarterOffset(const timex::Fields& f) { return (f.month - 1) % 3; }

std::string RemoveAll(std::string_view text, std::string_view what) {
  std::string out;
  for (size_t pos = 0;;) {
    // An empty `what` would be found at `pos` again and again without moving on, so it is treated
    // as not found and the text comes back whole.
    const size_t at = what.empty() ? std::string_view::npos : text.find(what, pos);
    // With no further match `at - pos` is a huge length, which substr cuts to the rest of the
    // text.
    out.append(text.substr(pos, at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + what.size();
  }
}

// The conversion error for a count text: it names the count as given.
std::string SyntaxError(std::string_view count) {
  return fmt::format("parsing \"{}\": invalid syntax", count);
}
std::string RangeError(std::string_view count) {
  return fmt::format("parsing \"{}\": value out of range", count);
}

// A signed 64-bit decimal integer: an optional "-" and ASCII digits, nothing else.
Result<int64_t> ParseCount(std::string_view s) {
  int64_t n = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // The empty test must come first, since s[0] is read right after it. An empty count, meaning no
  // number was found in the phrase, is therefore a syntax error and not zero.
  if (s.empty() || s[0] == '+') return Fail(SyntaxError(s));
  auto [ptr, ec] = std::from_chars(first, last, n, 10);
  // Tested before the general error below, which would otherwise report a well-formed but too
  // large number as bad syntax.
  if (ec == std::errc::result_out_of_range) return Fail(RangeError(s));
  // from_chars stops quietly at the first character it cannot use, so "12x" would pass as 12
  // without the check that all the text was consumed.
  if (ec != std::errc() || ptr != last) return Fail(SyntaxError(s));
  return n;
}

// A multiple of the count that the helpers can take, or nothing when it leaves 64 bits.
std::optional<int64_t> Narrow(Wide v) {
  // The callers multiply in 128 bits, where 7 or 3 times a 64-bit count cannot overflow, so this
  // comparison sees the true value.
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// What every counted bound starts from: T's fields, its week day, its quarter offset, T in whole
// seconds, and the count negated (the caller has ruled out the one count that cannot be).
struct Anchor {
  timex::Fields f;
  int64_t w;
  int64_t qoff;
  Result<timex::Time> now;
  int64_t neg;
};
Anchor AnchorOf(const timex::Time& t, int64_t n) {
  const timex::Fields f = timex::FieldsOf(t);
  // `-n` overflows for INT64_MIN. Counted turns that value away before it calls PastBounds or
  // FutureBounds, and CurrentBounds passes 0.
  return Anchor{f, WeekDay(f), QuarterOffset(f), timex::Time{t.unix, 0, t.location}, -n};
}

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear, kUnknown };

Unit UnitOf(std::string_view interval) {
  // The whole text must match: "月" is a month, but "个月" or an empty text is kUnknown.
  if (interval == "秒") return Unit::kSecond;
  if (interval == "分") return Unit::kMinute;
  if (interval == "时") return Unit::kHour;
  if (interval == "天") return Unit::kDay;
  if (interval == "周") return Unit::kWeek;
  if (interval == "月") return Unit::kMonth;
  if (interval == "季度") return Unit::kQuarter;
  if (interval == "年") return Unit::kYear;
  return Unit::kUnknown;
}

// The N whole periods before the current one, or with `from_now` the span of N periods ending at T.
// An arithmetic overflow of the count's multiples comes back as an empty optional.
std::optional<Bounds> PastBounds(Unit unit, int64_t n, bool from_now, const timex::Time& t,
                                 const flow::JobEnv& env) {
  const auto [f, w, qoff, now, neg] = AnchorOf(t, n);
  // The helpers that count from period starts take a clock instead of a time. Pinning it to T
  // keeps both bounds on the same instant, even if midnight passes between the two calls.
  const timex::Clock day = timex::Clock::Pinned(t);
  switch (unit) {
    case Unit::kSecond:
      // A second has no smaller part to cut off here, so the phrase gives the same span with or
      // without the 当前 ending.
      return Bounds{timex::AddSeconds(t, neg), now};
    case Unit::kMinute:
      // In the `from_now` branches the fields smaller than the unit are passed on from T, so the
      // far bound keeps T's position within the period.
      if (from_now) return Bounds{timex::GetFutureMinuteTimeSpecific(t, neg, f.second), now};
      // These helpers count backwards: `n` lies n minutes before the current minute and 0 is the
      // current minute's start.
      return Bounds{timex::GetLastServeralMinuteFromZero(day, n), timex::GetLastServeralMinuteFromZero(day, 0)};
    case Unit::kHour:
      if (from_now) {
        return Bounds{timex::GetFutureHourTimeSpecific(t, neg, f.minute, f.second), now};
      }
      return Bounds{timex::GetLastServeralHoursFromZero(day, n), timex::GetLastServeralHoursFromZero(day, 0)};
    case Unit::kDay:
      if (from_now) {
        DebugLine(env, {"fromNow"});
        return Bounds{timex::GetFutureDayTimeSpecific(t, neg, f.hour, f.minute, f.second), now};
      }
      // Day offsets run the other way from the minute, hour, month and year helpers: negative is
      // the past, hence `neg`.
      return Bounds{timex::GetUnixToNewTimeDay(day, neg), timex::GetUnixToNewTimeDay(day, 0)};
    case Unit::kWeek: {
      if (from_now) {
        auto days = Narrow(Wide{-7} * n);
        if (!days) return std::nullopt;
        return Bounds{timex::GetFutureDayTimeSpecific(t, *days, f.hour, f.minute, f.second), now};
      }
      // 1 - w is the offset of this week's Monday, and the start lies 7 * n days before it. On a
      // Wednesday (w = 3) with n = 2 the offsets are -16 and -2, which is 14 days ending at this
      // Monday.
      auto start = Narrow(Wide{1} - Wide{7} * n - w);
      if (!start) return std::nullopt;
      return Bounds{timex::GetUnixToNewTimeDay(day, *start), timex::GetUnixToNewTimeDay(day, 1 - w)};
    }
    case Unit::kMonth:
      if (from_now) {
        return Bounds{
            timex::GetFutureMonthTimeSpecific(t, neg, f.day, f.hour, f.minute, f.second), now};
      }
      // The arguments are years back and months back, so 0, 0 is the start of the current month.
      return Bounds{timex::GetUnixToOldYearTime(day, 0, n), timex::GetUnixToOldYearTime(day, 0, 0)};
    case Unit::kQuarter: {
      if (from_now) {
        auto months = Narrow(Wide{-3} * n);
        if (!months) return std::nullopt;
        return Bounds{
            timex::GetFutureMonthTimeSpecific(t, *months, f.day, f.hour, f.minute, f.second), now};
      }
      // `qoff` months back is the quarter's first month. In August qoff is 1, so n = 2 gives 7
      // months back (January) up to 1 month back (July).
      auto back = Narrow(Wide{qoff} + Wide{3} * n);
      if (!back) return std::nullopt;
      return Bounds{timex::GetUnixToOldYearTime(day, 0, *back), timex::GetUnixToOldYearTime(day, 0, qoff)};
    }
    case Unit::kYear:
      if (from_now) {
        return Bounds{timex::GetFutureYearTimeSpecific(t, neg, f.month, f.day, f.hour, f.minute,
                                                       f.second),
                      now};
      }
      // Going back `f.month - 1` months reaches January, and `n` more years gives the earliest
      // one. In August that is 7 months back for both bounds.
      return Bounds{timex::GetUnixToOldYearTime(day, n, f.month - 1),
                    timex::GetUnixToOldYearTime(day, 0, f.month - 1)};
    // Counted filters unknown units out before calling, so for it an empty result means that a
    // multiple overflowed.
    case Unit::kUnknown:
      break;
  }
  return std::nullopt;
}

// The N whole periods from the start of the current one, or with `from_now` N periods from T.
std::optional<Bounds> FutureBounds(Unit unit, int64_t n, bool from_now, const timex::Time& t,
                                   const flow::JobEnv&) {
  const auto [f, w, qoff, now, neg] = AnchorOf(t, n);
  const timex::Clock day = timex::Clock::Pinned(t);
  switch (unit) {
    case Unit::kSecond:
      return Bounds{now, timex::AddSeconds(t, n)};
    case Unit::kMinute:
      if (from_now) return Bounds{now, timex::GetFutureMinuteTimeSpecific(t, n, f.second)};
      return Bounds{timex::GetLastServeralMinuteFromZero(day, 0),
                    timex::GetLastServeralMinuteFromZero(day, neg)};
    case Unit::kHour:
      if (from_now) return Bounds{now, timex::GetFutureHourTimeSpecific(t, n, f.minute, f.second)};
      return Bounds{timex::GetLastServeralHoursFromZero(day, 0),
                    timex::GetLastServeralHoursFromZero(day, neg)};
    case Unit::kDay:
      if (from_now) {
        return Bounds{now, timex::GetFutureDayTimeSpecific(t, n, f.hour, f.minute, f.second)};
      }
      // The span begins with today's start, so the current day counts as the first of the n days.
      return Bounds{timex::GetUnixToNewTimeDay(day, 0), timex::GetUnixToNewTimeDay(day, n)};
    case Unit::kWeek: {
      auto days = Narrow(Wide{7} * n);
      if (!days) return std::nullopt;
      if (from_now) {
        return Bounds{now, timex::GetFutureDayTimeSpecific(t, *days, f.hour, f.minute, f.second)};
      }
      // Both bounds are measured from this week's Monday. On a Wednesday (w = 3) with n = 2 the
      // offsets are -2 and 12, again 14 days.
      auto end = Narrow(Wide{*days} - w + 1);
      if (!end) return std::nullopt;
      return Bounds{timex::GetUnixToNewTimeDay(day, 1 - w), timex::GetUnixToNewTimeDay(day, *end)};
    }
    case Unit::kMonth:
      if (from_now) {
        return Bounds{now,
                      timex::GetFutureMonthTimeSpecific(t, n, f.day, f.hour, f.minute, f.second)};
      }
      return Bounds{timex::GetUnixToOldYearTime(day, 0, 0), timex::GetUnixToOldYearTime(day, 0, neg)};
    case Unit::kQuarter: {
      auto months = Narrow(Wide{3} * n);
      if (!months) return std::nullopt;
      if (from_now) {
        return Bounds{
            now, timex::GetFutureMonthTimeSpecific(t, *months, f.day, f.hour, f.minute, f.second)};
      }
      // A negative result means months ahead. In August (qoff = 1) with n = 2 this is 1 - 6 = -5,
      // so the span runs from July to the following January.
      auto end = Narrow(Wide{qoff} - *months);
      if (!end) return std::nullopt;
      return Bounds{timex::GetUnixToOldYearTime(day, 0, qoff), timex::GetUnixToOldYearTime(day, 0, *end)};
    }
    case Unit::kYear:
      if (from_now) {
        return Bounds{now, timex::GetFutureYearTimeSpecific(t, n, f.month, f.day, f.hour,
                                                            f.minute, f.second)};
      }
      // Both bounds step back to January, and the negative year count then moves the end n years
      // ahead.
      return Bounds{timex::GetUnixToOldYearTime(day, 0, f.month - 1),
                    timex::GetUnixToOldYearTime(day, neg, f.month - 1)};
    case Unit::kUnknown:
      break;
  }
  return std::nullopt;
}

void LogRejectedCount(std::string_view process_id, std::string_view why) {
  logger::Errorf("流程({})时间周期转数字失败:{}", process_id, why);
}

// 前N<unit>[当前] and 后N<unit>[当前]; only the past form writes debug lines.
Outcome Counted(std::string_view origin, std::string_view prefix, const timex::Time& t,
                std::string_view process_id, const flow::JobEnv& env) {
  const bool past = prefix == kPast;
  std::string text(origin);
  if (past) DebugLine(env, {"originTime:", text});
  bool from_now = false;
  // The ending has to go before the unit is cut out, otherwise "天当前" would be left and match no
  // unit.
  if (text.ends_with(kCurrent)) {
    from_now = true;
    text = RemoveAll(text, kCurrent);
    if (past) DebugLine(env, {"originTime after 当前:", text});
  }
  const std::string count_text = service::util::numberx::GetNumberExp(text);
  auto count = ParseCount(count_text);
  if (!count) {
    LogRejectedCount(process_id, count.error().Message());
    return Outcome{};
  }
  // Prefix and count are removed as one piece, so "前3天" with the count text "3" leaves "天".
  // Anything else between count and unit stays in and makes the unit unknown.
  const std::string interval = RemoveAll(text, std::string(prefix) + count_text);
  if (past) {
    DebugLine(env, {"intervalNumber:", std::to_string(*count)});
    DebugLine(env, {"interval:", interval});
  }
  const Unit unit = UnitOf(interval);
  // Decided before the count's range is looked at, so an unknown unit gives the empty range
  // without an error line.
  if (unit == Unit::kUnknown) return EmptyRange();
  if (*count == INT64_MIN) {  // its negation has no 64-bit value
    LogRejectedCount(process_id, RangeError(count_text));
    return Outcome{};
  }
  auto bounds = past ? PastBounds(unit, *count, from_now, t, env)
                     : FutureBounds(unit, *count, from_now, t, env);
  // An overflowed multiple and a helper's failure are reported alike, as a count out of range. The
  // helper's own message is not used.
  if (!bounds || !bounds->start || !bounds->end) {
    LogRejectedCount(process_id, RangeError(count_text));
    return Outcome{};
  }
  return Range(*bounds);
}

// 当前<unit>: windows of one period that keep T's time of day.
std::optional<Bounds> CurrentBounds(Unit unit, const timex::Time& t) {
  // The count plays no part here. The anchor is built with 0 for its week day, quarter offset and
  // whole-second time.
  const auto [f, w, qoff, now, neg] = AnchorOf(t, 0);
  switch (unit) {
    case Unit::kSecond:
      return Bounds{now, timex::AddSeconds(t, 1)};
    case Unit::kMinute:
      return Bounds{timex::GetFutureMinuteTime(t, 0), timex::GetFutureMinuteTime(t, 1)};
    case Unit::kHour:
      return Bounds{timex::GetFutureHourTime(t, 0), timex::GetFutureHourTime(t, 1)};
    case Unit::kDay:
      return Bounds{timex::GetFutureDayTime(t, 0), timex::GetFutureDayTime(t, 1)};
    case Unit::kWeek:
      // Monday to the next Monday: on a Wednesday (w = 3) the offsets are -2 and 5.
      return Bounds{timex::GetFutureDayTime(t, 1 - w), timex::GetFutureDayTime(t, 8 - w)};
    case Unit::kMonth:
      return Bounds{timex::GetFutureMonthTime(t, 0), timex::GetFutureMonthTime(t, 1)};
    case Unit::kQuarter:
      // Month offsets are positive towards the future here, unlike in the quarter cases above. In
      // August (qoff = 1) they are -1 and 2, so July to October.
      return Bounds{timex::GetFutureMonthTime(t, -qoff), timex::GetFutureMonthTime(t, 3 - qoff)};
    case Unit::kYear:
      return Bounds{timex::GetFutureYearTime(t, 0), timex::GetFutureYearTime(t, 1)};
    case Unit::kUnknown:
      break;
  }
  return std::nullopt;
}

// The eight fixed phrases; every bound is computed from the date of `t`, the job's one reading.
std::optional<Bounds> FixedBounds(std::string_view text, const timex::Time& t) {
  const timex::Clock day = timex::Clock::Pinned(t);
  const auto today = [&] { return timex::FieldsOf(t); };
  const auto GetUnixToNewTimeDay = [&](int64_t i) { return timex::GetUnixToNewTimeDay(day, i); };
  const auto GetUnixToOldYearTime = [&](int64_t i, int64_t month) {
    return timex::GetUnixToOldYearTime(day, i, month);
  };
  if (text == "今天") return Bounds{GetUnixToNewTimeDay(0), GetUnixToNewTimeDay(1)};
  if (text == "昨天") return Bounds{GetUnixToNewTimeDay(-1), GetUnixToNewTimeDay(0)};
  if (text == "明天") return Bounds{GetUnixToNewTimeDay(1), GetUnixToNewTimeDay(2)};
  if (text == "本周") {
    const int64_t w = WeekDay(today());
    return Bounds{GetUnixToNewTimeDay(1 - w), GetUnixToNewTimeDay(8 - w)};
  }
  if (text == "上周") {
    const int64_t w = WeekDay(today());
    // The week before ends where 本周 begins. On a Wednesday (w = 3) the offsets are -9 and -2.
    return Bounds{GetUnixToNewTimeDay(-6 - w), GetUnixToNewTimeDay(1 - w)};
  }
  if (text == "今年") return Bounds{GetUnixToOldYearTime(0, 0), GetUnixToOldYearTime(-1, 0)};
  if (text == "去年") return Bounds{GetUnixToOldYearTime(1, 0), GetUnixToOldYearTime(0, 0)};
  if (text == "明年") return Bounds{GetUnixToOldYearTime(-1, 0), GetUnixToOldYearTime(-2, 0)};
  return std::nullopt;
}

// Fixed and current-period bounds only leave the calendar when the clock sits at its very edge.
Outcome RangeOrRejected(const Bounds& b, std::string_view process_id) {
  if (!b.start || !b.end) {
    // When both bounds failed, the start's error is the one logged. The log line is the one used
    // for counts, although no count is involved.
    LogRejectedCount(process_id, (!b.start ? b.start : b.end).error().Message());
    return Outcome{};
  }
  return Range(b);
}

}  // namespace

TimePhraseOutcome resolveTimePhrase(std::string_view originTime, const timex::Time& timeNow,
                                    std::string_view processId, const flow::JobEnv& env) {
  // An empty optional means the text is not one of the fixed phrases. A fixed phrase with a failed
  // bound still ends here and does not fall through to the date parser.
  if (auto fixed = FixedBounds(originTime, timeNow)) return RangeOrRejected(*fixed, processId);
  // Empty input stays an empty text instead of reaching the date parser, where a failure would
  // give the default outcome.
  if (originTime.empty()) return Text("");
  if (originTime.starts_with(kPast)) return Counted(originTime, kPast, timeNow, processId, env);
  if (originTime.starts_with(kFuture)) return Counted(originTime, kFuture, timeNow, processId, env);
  if (originTime.starts_with(kCurrent)) {
    // What remains must be exactly a unit: "当前周" leaves "周", while "当前" alone or "当前3天" matches
    // none and gives the empty range.
    auto bounds = CurrentBounds(UnitOf(RemoveAll(originTime, kCurrent)), timeNow);
    if (!bounds) return EmptyRange();
    return RangeOrRejected(*bounds, processId);
  }
  // The layout is derived from the text itself, and the date is read in the local zone, not in the
  // location carried by `timeNow`. A text that does not parse gives the default outcome without a
  // log line from here.
  auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(originTime), originTime,
                                           timex::Location::kLocal);
  if (!parsed) return Outcome{};
  return Text(timex::TimeText(*parsed));
}

}  // namespace rowlark::app::bll

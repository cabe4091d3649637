/*
 * Checks the date arithmetic, layout choice, parsing and clocks of the time helpers against fixed
 * expected values. Most tests build a time with Date, move it with a helper and compare the result
 * through Text, which shows errors as text too. Tests that need a known current time install a
 * FixedClock, which the functions without a clock argument read, or build a pinned Clock and pass
 * it in. Expected texts are local wall-clock times and name no zone; offsets between zones are
 * compared in one test only, which picks them by TZ.
 */
#include "service/util/timex/timex.h"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "service/util/timex/fixed_clock.h"

namespace rowlark::service::util::timex {
namespace {

using rowlark::testing::FixedClock;

// The ends of the 64-bit range, where adding to or multiplying a count would overflow unless it is
// checked first.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Folds a result into one string, so a failed call shows up in EXPECT_EQ as a mismatch that
// carries its error message.
std::string Text(const Result<Time>& t) {
  if (!t) return "error: " + t.error().Message();
  return TimeText(*t);
}

// Date takes whole seconds, so the nanoseconds are set afterwards. The date must be a valid one,
// because the result is unwrapped without a check.
Time At(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int32_t nanos = 0) {
  Time t = Date(y, mo, d, h, mi, s).value();
  t.nanos = nanos;
  return t;
}

// Fields outside their range carry into the next larger one. Month 0 is the December before, so
// month -12 lies thirteen months before January 2024 and gives December 2022. Day 31 of February
// 2024 runs two days past the 29th to 2 March, and in 2023, with 28 days, three days to 3 March.
TEST(Date, NormalisesLikeACalendar) {
  struct Case {
    int64_t y, mo, d, h, mi, s;
    const char* want;
  };
  for (const Case& c : {
           Case{2024, 3, 13, 14, 25, 36, "2024-03-13 14:25:36"},
           Case{2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00"},
           Case{2024, 0, 1, 0, 0, 0, "2023-12-01 00:00:00"},
           Case{2024, -1, 1, 0, 0, 0, "2023-11-01 00:00:00"},
           Case{2024, -12, 1, 0, 0, 0, "2022-12-01 00:00:00"},
           Case{2024, 10, 32, 0, 0, 0, "2024-11-01 00:00:00"},
           Case{2024, 2, 31, 0, 0, 0, "2024-03-02 00:00:00"},
           Case{2023, 2, 31, 0, 0, 0, "2023-03-03 00:00:00"},
           Case{2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00"},
           Case{2024, 3, 1, -1, 0, 0, "2024-02-29 23:00:00"},
           Case{2024, 3, 1, 10, 75, 0, "2024-03-01 11:15:00"},
           Case{2024, 3, 1, 0, 0, -1, "2024-02-29 23:59:59"},
           Case{2024, 1, 1, 0, 0, 86400 * 366, "2025-01-01 00:00:00"},
           Case{0, 1, 1, 0, 0, 0, "0000-01-01 00:00:00"},
           Case{9999, 12, 31, 23, 59, 59, "9999-12-31 23:59:59"},
       }) {
    EXPECT_EQ(Text(Date(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.want)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

// The same fields are read once as local time and once as UTC, and the distance between the two
// instants is the zone's offset. Under a TZ other than the three named, just the fixed UTC instant
// and the fields read back are checked.
TEST(Date, ReadsFieldsAsLocalWallClock) {
  const char* tz = std::getenv("TZ");
  const std::string zone = tz != nullptr ? tz : "";
  const Time local = Date(2024, 3, 13, 14, 25, 36).value();
  const Time utc = Date(2024, 3, 13, 14, 25, 36, Location::kUTC).value();
  EXPECT_EQ(utc.unix, 1710339936);
  if (zone == "Asia/Shanghai") {
    // Shanghai is ahead of UTC, so its clocks show 14:25:36 eight hours earlier than UTC does and
    // the local instant is the smaller number.
    EXPECT_EQ(utc.unix - local.unix, 8 * 3600);
  } else if (zone == "UTC") {
    EXPECT_EQ(utc.unix - local.unix, 0);
  } else if (zone == "America/New_York") {
    EXPECT_EQ(utc.unix - local.unix, -4 * 3600);  // daylight saving began on 10 March
  }
  // Reading the fields back must undo Date. 13 March 2024 is a Wednesday, weekday 3.
  const Fields f = FieldsOf(local);
  EXPECT_EQ(f.hour, 14);
  EXPECT_EQ(f.weekday, 3);
}

// The calendar runs from year 0 to year 9999, and the limit applies after carrying: second 60 of
// the last minute would land in year 10000, and second -1 of the first minute before year 0. The
// extreme arguments must end as errors too, not as a wrapped date that happens to be in range.
TEST(Date, OutsideTheCalendarIsAnError) {
  EXPECT_FALSE(Date(10000, 1, 1, 0, 0, 0));
  EXPECT_FALSE(Date(9999, 12, 31, 23, 59, 60));
  EXPECT_FALSE(Date(0, 1, 1, 0, 0, -1));
  EXPECT_FALSE(Date(kMax, kMax, kMax, kMax, kMax, kMax));
  EXPECT_FALSE(Date(kMin, kMin, kMin, kMin, kMin, kMin));
  EXPECT_FALSE(Date(2024, 1, kMax, 0, 0, 0));
  EXPECT_FALSE(Date(2024, 1, 1, 0, 0, kMin));
}

// A positive count moves GetUnixToNewTimeDay forward but the other helpers back. Each result is
// cut to its unit: 01:20:10 less three hours is 22:20:10 on the day before, shown as 22:00:00.
TEST(Clock, FunctionsReadTheInstalledClock) {
  FixedClock clock(2024, 3, 1, 1, 20, 10);
  EXPECT_EQ(TimeText(Now()), "2024-03-01 01:20:10");
  EXPECT_EQ(Text(GetUnixToNewTimeDay(-1)), "2024-02-29 00:00:00");
  EXPECT_EQ(Text(GetLastServeralHoursFromZero(3)), "2024-02-29 22:00:00");
  // Years and months are subtracted, so -1 goes forward to 2025. The result is the first day of
  // the month at midnight.
  EXPECT_EQ(Text(GetUnixToOldYearTime(-1, 0)), "2025-03-01 00:00:00");
  // One year and two months back from March 2024 is January 2023.
  EXPECT_EQ(Text(GetUnixToOldYearTime(1, 3 - 1)), "2023-01-01 00:00:00");

  FixedClock::Set(2023, 12, 31, 14, 10, 59);
  EXPECT_EQ(Text(GetUnixToNewTimeDay(1)), "2024-01-01 00:00:00");
  EXPECT_EQ(Text(GetLastServeralMinuteFromZero(30)), "2023-12-31 13:40:00");
  EXPECT_EQ(Text(GetLastServeralMinuteFromZero(0)), "2023-12-31 14:10:00");

  FixedClock::Set(2024, 2, 10, 9, 0, 0);
  // February less three months is month -1, which carries back to November of the year before.
  EXPECT_EQ(Text(GetUnixToOldYearTime(0, 3)), "2023-11-01 00:00:00");
}

// Three million is small enough not to overflow, yet as days it is over 8,200 years and leaves the
// calendar, so it tests the range check apart from the overflow check.
TEST(Clock, HugeCountsAreErrorsNotWrappedDates) {
  FixedClock clock(2024, 3, 13, 14, 25, 36);
  for (int64_t i : {kMax, kMin, int64_t{3'000'000}}) {
    EXPECT_FALSE(GetUnixToNewTimeDay(i)) << i;
    EXPECT_FALSE(GetUnixToOldYearTime(i, 0)) << i;
    EXPECT_FALSE(GetUnixToOldYearTime(0, i)) << i;
    EXPECT_FALSE(GetFutureYearTime(Now(), i)) << i;
    EXPECT_FALSE(GetFutureDayTimeSpecific(Now(), i, 0, 0, 0)) << i;
  }
  // Three million minutes are under six years and would give a valid time, so the minute helper
  // gets the two extremes only.
  EXPECT_FALSE(GetLastServeralMinuteFromZero(kMax));
  EXPECT_FALSE(GetLastServeralMinuteFromZero(kMin));
  EXPECT_FALSE(AddSeconds(Now(), kMax));
  EXPECT_FALSE(AddSeconds(Now(), kMin));
  // About 12,700 years in seconds: the sum fits in 64 bits but passes year 9999.
  EXPECT_FALSE(AddSeconds(Now(), 400'000'000'000));
  EXPECT_EQ(Text(AddSeconds(Now(), -10)), "2024-03-13 14:25:26");
}

// A moved field carries as in Date and is not clamped to the end of a month: 31 January plus one
// month is 31 February, which becomes 2 March in a leap year.
TEST(Reference, MovesOneFieldAndKeepsTheRest) {
  const Time jan31 = At(2024, 1, 31, 10, 0, 0);
  const Time leap = At(2024, 2, 29, 8, 0, 0);
  const Time t = At(2024, 3, 13, 14, 25, 36, 987'654'321);
  EXPECT_EQ(Text(GetFutureMonthTime(jan31, 1)), "2024-03-02 10:00:00");
  EXPECT_EQ(Text(GetFutureYearTime(leap, 1)), "2025-03-01 08:00:00");
  EXPECT_EQ(Text(GetFutureDayTime(t, 1)), "2024-03-14 14:25:36");
  // 14 less 15 is hour -1, so the result is 23 on the day before, with minutes and seconds kept.
  EXPECT_EQ(Text(GetFutureHourTime(t, -15)), "2024-03-12 23:25:36");
  EXPECT_EQ(Text(GetFutureMinuteTime(t, 35)), "2024-03-13 15:00:36");
  EXPECT_EQ(Text(GetFutureDayTimeSpecific(t, -7, 14, 25, 36)), "2024-03-06 14:25:36");
  // The Specific forms move one field and set the smaller ones outright: March less three is month
  // 0, December 2023, and day 31 exists there.
  EXPECT_EQ(Text(GetFutureMonthTimeSpecific(t, -3, 31, 1, 2, 3)), "2023-12-31 01:02:03");
  EXPECT_EQ(Text(GetFutureYearTimeSpecific(t, -1, 2, 29, 0, 0, 0)), "2023-03-01 00:00:00");
  EXPECT_EQ(Text(GetFutureHourTimeSpecific(t, 10, 0, 0)), "2024-03-14 00:00:00");
  // 25 less 26 is minute -1, the last minute of the hour before.
  EXPECT_EQ(Text(GetFutureMinuteTimeSpecific(t, -26, 59)), "2024-03-13 13:59:59");

  // Even a move by zero drops the nanoseconds, while the second stays the same.
  auto same = GetFutureDayTime(t, 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->nanos, 0);
  EXPECT_EQ(same->unix, t.unix);
  EXPECT_EQ(t.nanos, 987'654'321);  // the reference is not changed
}

// The layout follows from the length and shape of the text, not from its values. With a tail such
// as Z or an offset, the layout gets as many zeros as the fraction has digits; without one, the
// fraction is left out of the layout.
TEST(FormatTimeFormat, ChoosesTheLayoutFromTheText) {
  struct Case {
    const char* data;
    const char* layout;
  };
  for (const Case& c : {
           Case{"2024-03-01", "YYYY-MM-DD"},
           Case{"2024-03-01 08:00:00", "YYYY-MM-DD hh:mm:ss"},
           Case{"2024-03-01T08:00:00", "YYYY-MM-DDThh:mm:ss"},
           Case{"2024-03-01T08:00:00Z", "YYYY-MM-DDThh:mm:ssZ"},
           Case{"2024-03-01T08:00:00.1Z", "YYYY-MM-DDThh:mm:ss.0Z"},
           Case{"2024-03-01T08:00:00.123Z", "YYYY-MM-DDThh:mm:ss.000Z"},
           Case{"2024-03-01T08:00:00+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
           Case{"2024-03-01 08:00:00-05:00", "YYYY-MM-DD hh:mm:ss-05:00"},
           Case{"2024-03-01T08:00:00.123+08:00", "YYYY-MM-DDThh:mm:ss.000+08:00"},
           Case{"2024-03-01 08:00:00.Z", "YYYY-MM-DD hh:mm:ss"},    // 21 bytes with Z
           Case{"2024-03-01 08:00:00.5Z", "YYYY-MM-DD hh:mm:ss.0Z"},
           Case{"2024-03-01 08:00:00.5", "YYYY-MM-DD hh:mm:ss"},    // 21 bytes
           Case{"2024-03-01 08:00:00.12+08", "YYYY-MM-DD hh:mm:ss.12+08"},  // any 6-byte tail
           Case{"", "YYYY-MM-DD hh:mm:ss"},
       }) {
    EXPECT_EQ(FormatTimeFormat(c.data).String(), c.layout) << c.data;
  }
  // An offset-like tail is literal text, never read as fields.
  const Layout tail = FormatTimeFormat("2024-03-01 08:00:00YYYYMM");
  // String() would look the same for a literal and for year and month fields, so the element
  // itself is compared.
  EXPECT_EQ(tail.elems.back(), (LayoutElem{LayoutElem::Kind::kLiteral, "YYYYMM", 0}));
}

// Each text is parsed with the layout chosen from it. Unlike Date, parsing carries nothing: 30
// February and hour 24 are errors. Offsets and Z do not shift the time, so +08:00 and -05:00 both
// give 08:00:00 local, and fractions are not shown in the result. An hour may have one digit, a
// month or day may not.
TEST(ConvertStringToTime, ParsesStrictly) {
  struct Case {
    const char* value;
    const char* want;  // nullptr: does not parse
  };
  for (const Case& c : {
           Case{"2024-03-01", "2024-03-01 00:00:00"},
           Case{"2024-02-29", "2024-02-29 00:00:00"},
           Case{"2024-03-01 08:09:10", "2024-03-01 08:09:10"},
           Case{"2024-03-01T23:59:59", "2024-03-01 23:59:59"},
           Case{"2024-03-01T08:00:00Z", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00.123Z", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00+08:00", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00-05:00", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00.123+08:00", "2024-03-01 08:00:00"},
           Case{"2024-03-01 08:00:00.5", "2024-03-01 08:00:00"},
           Case{"2024-03-01 08:00:00.1234", "2024-03-01 08:00:00"},
           Case{"2024-03-01 8:00:00", "2024-03-01 08:00:00"},
           Case{"0000-01-01", "0000-01-01 00:00:00"},
           Case{"2024-02-30", nullptr},
           Case{"2023-02-29", nullptr},
           Case{"2024-04-31", nullptr},
           Case{"2024-13-01", nullptr},
           Case{"2024-00-01", nullptr},
           Case{"2024-03-00", nullptr},
           Case{"2024-3-1", nullptr},
           Case{"2024/03/01", nullptr},
           Case{"2024-03-01 24:00:00", nullptr},
           Case{"2024-03-01 08:60:00", nullptr},
           Case{"2024-03-01 08:00:60", nullptr},
           Case{"2024-03-01 08:00:00x", nullptr},
           Case{"2024-03-01 08:00:0", nullptr},
           Case{"2024-03-01 08:00:00.", nullptr},
           Case{"2024-03-01T08:00:00.12Z", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00.1Z2", nullptr},  // two fraction digits wanted
           // more fraction digits than a 64-bit number holds
           Case{"2024-03-01T08:00:00.1266666666666666666666666666666666666663Z", "2024-03-01 08:00:00"},
           Case{"2024-03-01T08:00:00+0800", nullptr},  // 24 bytes: no room for an offset
           Case{"2024-03-01T08:00:00.abcZ", nullptr},
           Case{"+2024-03-01", nullptr},
           Case{"今天", nullptr},
           Case{"", nullptr},
       }) {
    auto t = ConvertStringToTime(FormatTimeFormat(c.value), c.value, Location::kLocal);
    if (c.want == nullptr) {
      // A text that parses against expectation prints the time it gave.
      EXPECT_FALSE(t) << c.value << " parsed as " << Text(t);
    } else {
      EXPECT_EQ(Text(t), c.want) << c.value;
    }
  }
}

TEST(ConvertStringToTime, ErrorNamesTheText) {
  auto t = ConvertStringToTime(FormatTimeFormat("2024-3-1"), "2024-3-1", Location::kLocal);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("\"2024-3-1\""), std::string::npos) << t.error().Message();
}

// A job's clock: a pinned one answers its instant whatever the process clock says, and the
// functions from the clock read the clock they are given.
TEST(Clock, PinnedClockIgnoresTheProcessClock) {
  // The process clock is set three years after the pinned one, so a helper that read the wrong
  // clock would give a date in 2024.
  FixedClock process(2024, 3, 13, 14, 25, 36, 500);
  auto pinnedAt = Date(2021, 2, 28, 23, 59, 59);
  ASSERT_TRUE(pinnedAt.has_value());
  const Clock pinned = Clock::Pinned(Time{pinnedAt->unix, 123, Location::kUTC});
  // Pinning keeps just the second: the 123 nanoseconds are dropped and the location becomes local
  // although the time was given as UTC.
  EXPECT_EQ(pinned.Now(), (Time{pinnedAt->unix, 0, Location::kLocal}));
  EXPECT_EQ(Clock::Process().Now(), Now());

  // One second before midnight on the last day of February 2021 makes an error of one unit
  // visible: a day on is 1 March. The last two rows show that the process clock and the forms
  // without a clock agree, both reading the FixedClock.
  struct Case {
    Result<Time> got;
    Result<Time> want;
  } cases[] = {
      {GetUnixToNewTimeDay(pinned, 1), Date(2021, 3, 1, 0, 0, 0)},
      {GetUnixToOldYearTime(pinned, 1, 0), Date(2020, 2, 1, 0, 0, 0)},
      {GetLastServeralHoursFromZero(pinned, 2), Date(2021, 2, 28, 21, 0, 0)},
      {GetLastServeralMinuteFromZero(pinned, 60), Date(2021, 2, 28, 22, 59, 0)},
      {GetUnixToNewTimeDay(Clock::Process(), 1), GetUnixToNewTimeDay(1)},
      {GetUnixToNewTimeDay(1), Date(2024, 3, 14, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // Both sides are checked before they are unwrapped, since two errors must not pass as equal.
    ASSERT_TRUE(c.got.has_value() && c.want.has_value());
    EXPECT_EQ(TimeText(*c.got), TimeText(*c.want));
  }
}

// A TZ the C library cannot find makes it compute in UTC: such a name is told apart from zones of
// the database and from POSIX rules, which it reads itself.
TEST(ZoneTest, KnownNamesAreZonesOfTheDatabaseOrRules) {
  // The names cover an empty TZ, a leading colon, a rule that spells out its own offset, names the
  // database does not have, and a path that leads out of it.
  const std::pair<const char*, bool> cases[] = {
      {"", true},           {"Asia/Shanghai", true},  {":Asia/Shanghai", true}, {"UTC", true},
      {"CST-8", true},      {"EST5EDT", true},        {"Mars/Olympus", false},  {"Asia/Shangai", false},
      {"../../etc/passwd", false},
  };
  for (const auto& [name, known] : cases) EXPECT_EQ(Zone{name}.Known(), known) << name;
}

// One reading of a clock: the instant, and how far it lies from the system clock (zero for the
// process clock, which the interpreter then runs on unshifted).
TEST(ClockTest, AReadingCarriesItsDistanceFromTheSystemClock) {
  EXPECT_EQ(Clock::Process().Read().ahead.count(), 0);
  auto at = Date(2024, 3, 13, 14, 25, 36);
  ASSERT_TRUE(at.has_value());
  const Reading pinned = Clock::Pinned(*at).Read();
  EXPECT_EQ(pinned.now, (Time{at->unix, 0, Location::kLocal}));
  const auto real = std::chrono::system_clock::now().time_since_epoch();
  // The distance is the pinned time less the system clock, so taking it away from the pinned time
  // gives back the system clock.
  const auto shown = std::chrono::seconds(at->unix) - pinned.ahead;  // the system clock at the reading
  // The system clock is read a second time after the reading, so the two differ by the time
  // between; a minute leaves room for a slow run.
  EXPECT_LE(std::chrono::abs(real - shown), std::chrono::minutes(1));
}

}  // namespace
}  // namespace rowlark::service::util::timex

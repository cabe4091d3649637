/*
 * Runs resolveTimePhrase against pinned local times and compares the whole outcome it returns. A
 * test pins the process clock with FixedClock, reads it once through timex::Now() and hands that
 * reading to Resolve, which passes it both as the anchor and inside the JobEnv. The outcome is a
 * range with two bound texts, a rewritten date-time text, or nothing. Side effects count as
 * results too: the log file holds the line for a rejected count, and standard output holds the
 * debug lines. The clock must be pinned before the reading is taken, and a capture must be open
 * before the call it watches.
 */
#include <atomic>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/bll/timephrase/timephrase.h"
#include "service/util/timex/fixed_clock.h"
#include "support/gateway/log_capture.h"

namespace rowlark::app::bll {
namespace {

using rowlark::testing::FixedClock;
using rowlark::testing::LogCapture;
using ::testing::HasSubstr;
using Kind = TimePhraseOutcome::Kind;

// Reaches the log text in parentheses, as in 流程(proc-1), so the expected message in the
// rejected-count test depends on it.
constexpr std::string_view kProcess = "proc-1";

// The "msg" of every captured log line, one per line.
std::string Messages(const LogCapture& log) {
  // A line that is not JSON or has no "msg" fails the test but is left out of the result, so the
  // comparison in the caller still shows the remaining messages.
  std::string out;
  std::istringstream lines(log.Text());
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Unmarshal(line);
    EXPECT_TRUE(v && v->contains("msg")) << line;
    if (v && v->contains("msg")) out += (*v)["msg"].get<std::string>() + "\n";
  }
  return out;
}

// One resolution in a job whose clock read `now`.
TimePhraseOutcome Resolve(std::string_view text, const timex::Time& now) {
  static const service::Context ctx = service::Context::Background();
  // The same instant goes in twice, as the job's reading here and as the anchor argument below, so
  // the result cannot depend on which of the two the resolver uses.
  const service::flow::JobEnv env{ctx, timex::Reading{now}};
  return resolveTimePhrase(text, now, kProcess, env);
}

// A phrase and its expected bounds in local time. Two empty bounds mean the phrase was taken as a
// range but its unit is unknown, which is a different outcome from kNone.
struct RangeCase {
  const char* text;
  const char* start;
  const char* end;
};

// Resolves every case against the clock (and timeNow) at the given local time.
void ExpectRanges(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                  std::initializer_list<RangeCase> cases) {
  // The clock gets a fraction of a second as its last argument, while the expected bounds are
  // whole seconds, so the fraction must be dropped and not rounded up or printed.
  FixedClock clock(y, mo, d, h, mi, s, 250'000'000);
  const timex::Time now = timex::Now();
  for (const RangeCase& c : cases) {
    // The last member is the text of a kText outcome and stays empty for a range. Comparing whole
    // outcomes also catches a resolver that fills it by mistake.
    const TimePhraseOutcome want{Kind::kRange, c.start, c.end, {}};
    EXPECT_EQ(Resolve(c.text, now), want) << c.text;
  }
}

// 2024-03-13 is a Wednesday, so the week runs from Monday the 11th to Monday the 18th. Without 当前
// a counted phrase snaps to the start of its unit: 前2时 at 14:25:36 ends at 14:00:00 and starts at
// 12:00:00. With 当前 at the end it keeps the time of day: 12:25:36 to 14:25:36. 今年 counts twelve
// months from the first of the current month, whereas 前1年 and 后1年 are cut at January 1.
TEST(ResolveTimePhrase, OnAWednesday) {
  // A leading 当前 starts at the present moment for second, minute, hour, day, month and year, but
  // 当前周 goes back to Monday and 当前季度 to the quarter's first month, both keeping the time of day. A
  // negative count is accepted and turns the range round: 前-2天 starts at the 13th plus two days,
  // the 15th, and still ends on the 13th. A zero count gives two equal bounds.
  ExpectRanges(2024, 3, 13, 14, 25, 36, {
      {"今天", "2024-03-13 00:00:00", "2024-03-14 00:00:00"},
      {"昨天", "2024-03-12 00:00:00", "2024-03-13 00:00:00"},
      {"明天", "2024-03-14 00:00:00", "2024-03-15 00:00:00"},
      {"本周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
      {"上周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
      {"今年", "2024-03-01 00:00:00", "2025-03-01 00:00:00"},
      {"去年", "2023-03-01 00:00:00", "2024-03-01 00:00:00"},
      {"明年", "2025-03-01 00:00:00", "2026-03-01 00:00:00"},
      {"前3天", "2024-03-10 00:00:00", "2024-03-13 00:00:00"},
      {"前3天当前", "2024-03-10 14:25:36", "2024-03-13 14:25:36"},
      {"后3天", "2024-03-13 00:00:00", "2024-03-16 00:00:00"},
      {"后3天当前", "2024-03-13 14:25:36", "2024-03-16 14:25:36"},
      {"前1周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
      {"前1周当前", "2024-03-06 14:25:36", "2024-03-13 14:25:36"},
      {"后2周", "2024-03-11 00:00:00", "2024-03-25 00:00:00"},
      {"后1周当前", "2024-03-13 14:25:36", "2024-03-20 14:25:36"},
      {"前2月", "2024-01-01 00:00:00", "2024-03-01 00:00:00"},
      {"前2月当前", "2024-01-13 14:25:36", "2024-03-13 14:25:36"},
      {"后2月", "2024-03-01 00:00:00", "2024-05-01 00:00:00"},
      {"后2月当前", "2024-03-13 14:25:36", "2024-05-13 14:25:36"},
      {"前1年", "2023-01-01 00:00:00", "2024-01-01 00:00:00"},
      {"前1年当前", "2023-03-13 14:25:36", "2024-03-13 14:25:36"},
      {"后1年", "2024-01-01 00:00:00", "2025-01-01 00:00:00"},
      {"后2年", "2024-01-01 00:00:00", "2026-01-01 00:00:00"},
      {"前1季度", "2023-10-01 00:00:00", "2024-01-01 00:00:00"},
      {"前2季度", "2023-07-01 00:00:00", "2024-01-01 00:00:00"},
      {"前1季度当前", "2023-12-13 14:25:36", "2024-03-13 14:25:36"},
      {"后1季度", "2024-01-01 00:00:00", "2024-04-01 00:00:00"},
      {"后2季度", "2024-01-01 00:00:00", "2024-07-01 00:00:00"},
      {"后1季度当前", "2024-03-13 14:25:36", "2024-06-13 14:25:36"},
      {"前2时", "2024-03-13 12:00:00", "2024-03-13 14:00:00"},
      {"前2时当前", "2024-03-13 12:25:36", "2024-03-13 14:25:36"},
      {"后2时", "2024-03-13 14:00:00", "2024-03-13 16:00:00"},
      {"后2时当前", "2024-03-13 14:25:36", "2024-03-13 16:25:36"},
      {"后30分", "2024-03-13 14:25:00", "2024-03-13 14:55:00"},
      {"后30分当前", "2024-03-13 14:25:36", "2024-03-13 14:55:36"},
      {"前30分", "2024-03-13 13:55:00", "2024-03-13 14:25:00"},
      {"前30分当前", "2024-03-13 13:55:36", "2024-03-13 14:25:36"},
      {"前10秒", "2024-03-13 14:25:26", "2024-03-13 14:25:36"},
      {"前10秒当前", "2024-03-13 14:25:26", "2024-03-13 14:25:36"},
      {"后10秒", "2024-03-13 14:25:36", "2024-03-13 14:25:46"},
      {"当前秒", "2024-03-13 14:25:36", "2024-03-13 14:25:37"},
      {"当前分", "2024-03-13 14:25:36", "2024-03-13 14:26:36"},
      {"当前时", "2024-03-13 14:25:36", "2024-03-13 15:25:36"},
      {"当前天", "2024-03-13 14:25:36", "2024-03-14 14:25:36"},
      {"当前周", "2024-03-11 14:25:36", "2024-03-18 14:25:36"},
      {"当前月", "2024-03-13 14:25:36", "2024-04-13 14:25:36"},
      {"当前季度", "2024-01-13 14:25:36", "2024-04-13 14:25:36"},
      {"当前年", "2024-03-13 14:25:36", "2025-03-13 14:25:36"},
      {"前0天", "2024-03-13 00:00:00", "2024-03-13 00:00:00"},
      {"前-2天", "2024-03-15 00:00:00", "2024-03-13 00:00:00"},
      {"后-1天", "2024-03-13 00:00:00", "2024-03-12 00:00:00"},
      // Units no table knows: a range with two empty bounds.
      {"前3小时", "", ""},
      {"前3个月", "", ""},
      {"前 3 天", "", ""},
      {"后99999999999个月", "", ""},
      {"当前", "", ""},
      {"当前前3天", "", ""},
      {"当前小时", "", ""},
  });
}

// 2024-03-17 is a Sunday and still belongs to the week that began on Monday the 11th. A resolver
// that counted Sunday as day zero of a new week would move these ranges by seven days.
TEST(ResolveTimePhrase, SundayClosesTheWeek) {
  ExpectRanges(2024, 3, 17, 10, 0, 0, {
      {"本周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
      {"上周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
      {"前1周", "2024-03-04 00:00:00", "2024-03-11 00:00:00"},
      {"后1周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
      {"当前周", "2024-03-11 10:00:00", "2024-03-18 10:00:00"},
  });
}

// Going back from January has to borrow from the year: two months before January 2024 is November
// 2023, and the quarter before starts in October 2023. January opens its own quarter, so 当前季度
// starts on the very day of the clock.
TEST(ResolveTimePhrase, JanuaryCarriesIntoTheYearBefore) {
  ExpectRanges(2024, 1, 5, 8, 0, 0, {
      {"前1季度", "2023-10-01 00:00:00", "2024-01-01 00:00:00"},
      {"前2月", "2023-11-01 00:00:00", "2024-01-01 00:00:00"},
      {"前1年", "2023-01-01 00:00:00", "2024-01-01 00:00:00"},
      {"当前季度", "2024-01-05 08:00:00", "2024-04-05 08:00:00"},
      {"昨天", "2024-01-04 00:00:00", "2024-01-05 00:00:00"},
  });
}

TEST(ResolveTimePhrase, MonthEndsAndLeapDays) {
  // A day that the target month lacks runs over into the next month. One month before March 31 is
  // February 31, and with 29 days in February 2024 that becomes March 2; one month after is April
  // 31, which becomes May 1.
  ExpectRanges(2024, 3, 31, 9, 0, 0, {
      {"前1月当前", "2024-03-02 09:00:00", "2024-03-31 09:00:00"},
      {"后1月当前", "2024-03-31 09:00:00", "2024-05-01 09:00:00"},
  });
  // February 29 does not exist in 2023 or 2025, so a year either way lands on March 1. 今年 moves to
  // the first of the month before adding the year, so it has no such overflow.
  ExpectRanges(2024, 2, 29, 10, 0, 0, {
      {"后1年当前", "2024-02-29 10:00:00", "2025-03-01 10:00:00"},
      {"前1年当前", "2023-03-01 10:00:00", "2024-02-29 10:00:00"},
      {"今年", "2024-02-01 00:00:00", "2025-02-01 00:00:00"},
  });
  // One second before the new year, both the next day and the next second must carry through month
  // and year.
  ExpectRanges(2023, 12, 31, 23, 59, 59, {
      {"明天", "2024-01-01 00:00:00", "2024-01-02 00:00:00"},
      {"后1秒", "2023-12-31 23:59:59", "2024-01-01 00:00:00"},
  });
}

// A text that has the shape of a phrase but an unusable count gives kNone and one log line, unlike
// an unknown unit, which gives an empty range and no rejection.
TEST(ResolveTimePhrase, RejectedCountsAreLoggedAndLeaveTheValue) {
  struct Case {
    const char* text;
    const char* why;  // the conversion error the log line carries
  };
  // 前天 and 后天 are read as a prefix, an empty count and the unit 天, so they fail as invalid syntax.
  // Fitting into 64 bits is not enough for a count: 9999999 days is refused as out of range too.
  // The quarter case overflows on conversion, since 3074457345618258603 times three months is
  // 9223372036854775809, two more than a signed 64-bit integer holds.
  for (const Case& c : {
           Case{"前天", "parsing \"\": invalid syntax"},
           Case{"后天", "parsing \"\": invalid syntax"},
           Case{"前天当前", "parsing \"\": invalid syntax"},
           Case{"前1.5天", "parsing \"1.5\": invalid syntax"},
           Case{"前99999999999999999999天", "parsing \"99999999999999999999\": value out of range"},
           Case{"前-9223372036854775808天", "parsing \"-9223372036854775808\": value out of range"},
           Case{"后9223372036854775807周", "parsing \"9223372036854775807\": value out of range"},
           Case{"前9999999天", "parsing \"9999999\": value out of range"},
           Case{"后99999年当前", "parsing \"99999\": value out of range"},
           Case{"前400000000000秒", "parsing \"400000000000\": value out of range"},
           Case{"后3074457345618258603季度当前",
                "parsing \"3074457345618258603\": value out of range"},
       }) {
    // Clock and log are made anew for each case, so the log file starts empty and the check below
    // sees the lines of this one call.
    FixedClock clock(2024, 3, 13, 14, 25, 36);
    LogCapture log;
    service::logger::SetFormatter("json");
    ::testing::internal::CaptureStdout();
    // The 前 form prints debug lines to standard output; they are captured around the call and
    // dropped here, because the log is what this test checks.
    const TimePhraseOutcome got = Resolve(c.text, timex::Now());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.kind, Kind::kNone) << c.text;
    // The complete log is compared, so a second message would fail the case just as a wrong one
    // would.
    EXPECT_EQ(Messages(log), std::string("流程(proc-1)时间周期转数字失败:") + c.why + "\n")
        << c.text;
  }
}

// Date-time texts come back in the one layout "YYYY-MM-DD hh:mm:ss", and other texts come back as
// nothing. A zone offset or fraction is cut off without converting the time: 08:09:10.123-05:00
// stays 08:09:10.
TEST(ResolveTimePhrase, TextsThatAreNoPhrase) {
  FixedClock clock(2024, 3, 13, 14, 25, 36);
  LogCapture log;
  const timex::Time now = timex::Now();
  struct Case {
    const char* text;
    TimePhraseOutcome want;
  };
  // The default-constructed outcome is the expected answer for texts that are neither phrase nor
  // date-time.
  const TimePhraseOutcome none;
  auto text = [](const char* t) { return TimePhraseOutcome{Kind::kText, {}, {}, t}; };
  // Matching is exact, with no trimming, so 今天 with a space before or after it is not a phrase. A
  // date must exist in the calendar, which rules out 2024-02-30, and must use dashes.
  for (const Case& c : {
           Case{"", text("")},
           Case{"2024-03-01", text("2024-03-01 00:00:00")},
           Case{"2024-03-01 08:09:10", text("2024-03-01 08:09:10")},
           Case{"2024-03-01T08:09:10", text("2024-03-01 08:09:10")},
           Case{"2024-03-01T08:09:10Z", text("2024-03-01 08:09:10")},
           Case{"2024-03-01T08:09:10.123Z", text("2024-03-01 08:09:10")},
           Case{"2024-03-01T08:09:10+08:00", text("2024-03-01 08:09:10")},
           Case{"2024-03-01T08:09:10.123-05:00", text("2024-03-01 08:09:10")},
           Case{"2024-03-01 08:09:10.5", text("2024-03-01 08:09:10")},
           Case{"2024/03/01", none},
           Case{"2024-02-30", none},
           Case{"本月", none},
           Case{"上月", none},
           Case{"下周", none},
           Case{"本季度", none},
           Case{" 今天", none},
           Case{"今天 ", none},
           Case{"pump 1", none},
       }) {
    EXPECT_EQ(Resolve(c.text, now), c.want) << c.text;
  }
  // Checked once after the loop: none of these texts may log anything, whereas a bad count does.
  EXPECT_EQ(log.Text(), "");
}

// The debug output is compared byte for byte, including the order of the lines, so a new or moved
// print in the resolver breaks this test.
TEST(ResolveTimePhrase, PastFormWritesDebugLinesAndFutureFormNone) {
  FixedClock clock(2024, 3, 13, 14, 25, 36);
  const timex::Time now = timex::Now();
  ::testing::internal::CaptureStdout();
  (void)Resolve("前3天当前", now);
  // The lines follow the parsing steps: the full text, the text with 当前 cut off, the count, the
  // unit, and a mark that the range is anchored at the present moment.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "originTime: 前3天当前\n"
            "originTime after 当前: 前3天\n"
            "intervalNumber: 3\n"
            "interval: 天\n"
            "fromNow\n");
  ::testing::internal::CaptureStdout();
  (void)Resolve("前2月", now);
  // Without 当前 the line about cutting it off and the closing fromNow are both absent.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "originTime: 前2月\nintervalNumber: 2\ninterval: 月\n");
  ::testing::internal::CaptureStdout();
  (void)Resolve("后3天当前", now);
  (void)Resolve("当前周", now);
  (void)Resolve("今天", now);
  // One capture spans the three calls, so a line from any of them would show up here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A job reads its clock once and every phrase works from that reading: a clock that passes
// midnight while the job runs (here one that moves on at every read, with the process clock
// already past midnight) still gives one day for "今天", never a range across two readings.
TEST(ResolveTimePhrase, EveryPhraseWorksFromTheJobsOneReading) {
  // The lambda below captures nothing, so the counter and the start time it uses must be static.
  static std::atomic<int64_t> reads{0};
  static const int64_t start = timex::Date(2024, 3, 13, 23, 59, 59)->unix;
  // The first read gives 23:59:59 on March 13 and the second would already be 00:00:00 on March
  // 14, so a second read during the job changes the day.
  const timex::Clock moving = timex::Clock::ReadThrough(
      [] { return timex::Time{start + reads++, 900'000'000, timex::Location::kLocal}; });
  // The process clock stands on March 14 as well, so a resolver that asked timex::Now() in place
  // of the job's reading would be one day late.
  FixedClock process(2024, 3, 14, 0, 0, 5);
  const service::Context ctx = service::Context::Background();
  // This is the single read of the moving clock; the loop below works from the stored reading.
  const service::flow::JobEnv env{ctx, moving.Read()};
  for (const RangeCase& c : {
           RangeCase{"今天", "2024-03-13 00:00:00", "2024-03-14 00:00:00"},
           RangeCase{"明天", "2024-03-14 00:00:00", "2024-03-15 00:00:00"},
           RangeCase{"本周", "2024-03-11 00:00:00", "2024-03-18 00:00:00"},
           RangeCase{"前1天", "2024-03-12 00:00:00", "2024-03-13 00:00:00"},
           RangeCase{"后1天", "2024-03-13 00:00:00", "2024-03-14 00:00:00"},
           RangeCase{"前1分", "2024-03-13 23:58:00", "2024-03-13 23:59:00"},
           RangeCase{"今年", "2024-03-01 00:00:00", "2025-03-01 00:00:00"},
           RangeCase{"当前天", "2024-03-13 23:59:59", "2024-03-14 23:59:59"},
       }) {
    // The anchor is taken from the environment itself and not from timex::Now(), which would
    // return the process clock's time.
    EXPECT_EQ(resolveTimePhrase(c.text, env.time.now, kProcess, env),
              (TimePhraseOutcome{Kind::kRange, c.start, c.end, {}}))
        << c.text;
  }
}

}  // namespace
}  // namespace rowlark::app::bll

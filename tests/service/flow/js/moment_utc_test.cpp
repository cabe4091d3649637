// Runs with TZ=UTC (unless TZ is set), where the engine answers the common Moment.js calls itself,
// and, only the engine's test, in zones where it must not: Asia/Shanghai, and Europe/London, which
// is UTC in winter.
#include "service/flow/js/moment_utc.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/js/classify.h"
#include "service/flow/js/engine.h"
#include "service/flow/js/engines.h"

namespace rowlark::service::flow::js {
namespace {

using testing::MakeEngine;
using testing::MakeReferenceEngine;
using testing::Outcome;

// Before V8 reads the zone.
const bool kZoneSet = setenv("TZ", "UTC", 0) == 0;

bool ZoneIsUtc() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && (std::string_view(tz) == "UTC" || std::string_view(tz) == "Etc/UTC");
}

double NoClock() {
  ADD_FAILURE() << "a call on a date text read the clock";
  return 0;
}

// Settings strings of the kinds the shortcut takes, each with the edge it must get right.
const std::vector<std::string> kCovered = {
    "moment('2026-12-15 00:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
    "moment('2026-03-31').subtract(1, 'months').format('YYYY-MM-DD')",  // the day kept in February
    "moment('2024-02-29').add(1, 'y').format('YYYY-MM-DD')",
    "moment('2024-02-29').add(4, 'years').valueOf()",
    "moment('2026-01-31T23:59:59').add(1, 'M').add(1, 'd').add(1, 's').format()",
    "moment(\"2026-12-15 10:30\").add(-3, 'hours').add(90, 'minutes').format('H:m:s A a')",
    "moment('2026-12-15 10').add(1500, 'ms').format('HH:mm:ss.SSS S SS SSSS SSSSSSSSS')",
    "moment('2026-12-15').add(2, 'Q').add(3, 'w').format('YYYY-MM-DD Q')",
    "moment('2026-12-16 13:05:09').startOf('week').format('YYYY-MM-DD')",
    "moment('2026-12-20').startOf('isoWeek').format('YYYY-MM-DD E e d')",
    "moment('2026-12-20').endOf('isoWeek').toISOString()",
    "moment('2026-11-15 08:00').endOf('quarter').format('x X')",
    "moment('2026-12-15 08:45:12').startOf('hour').toJSON()",
    "moment('2026-12-15 08:45:12').endOf('minute').unix()",
    "moment('2026-12-15 08:45:12').endOf('s').valueOf()",
    "moment('2026-12-15 08:45:12').startOf('D').startOf('ms')",
    "moment('2028-12-31').endOf('year').format('DDD DDDD YYYYY YYYYYY YY Y')",
    "moment('1969-12-31 23:59:59').format('X x')",
    "moment('2026-12-15 00:05').format('h hh k kk hmm hmmss Hmm Hmmss')",
    "moment('2026-12-15 12:05').format('h hh k kk A a Z ZZ')",
    "moment('2026-12-15').format('[today is] YYYY [[x]] [a]b] [open')",
    "moment('2026-12-15').format('YYYY年MM月DD日')",
    "moment('2026-12-15').format('')",
    "moment('2026-12-15 01:02:03')",
    "  moment ( '2026-12-15' ) . add ( - 1 , 'day' ) . format ( ) ;",
};

// Texts it must leave to the engine: each needs what it does not model.
const std::vector<std::string> kLeft = {
    "moment('2026-12-15').format('MMM Do dddd')",  // the locale's names and ordinals
    "moment('2026-12-15').format('LL')",          // the locale's long formats
    "moment('2026-12-15').format('wo W gggg zz')",
    "moment('2026-02-30').format()",               // invalid: "Invalid date"
    "moment('2026-12-15 24:00').format()",
    "moment('0999-12-15').format()",
    "moment('2026-12-15T10:00:00Z').format()",      // a zone in the text
    "moment('2026-12-15 10:00:00.5').format()",
    "moment(' 2026-12-15').format()",
    "moment('15/12/2026').format()",
    "moment('2026-12-15', 'YYYY-MM-DD').format()",
    "moment('2026-12-15').add(1, 'D').format()",   // an alias that is no duration
    "moment('2026-12-15').add(1.5, 'days').format()",
    "moment('2026-12-15').add('1', 'days').format()",
    "moment('2026-12-15').add(1000000, 'days').format()",
    "moment('2026-12-15').add(10000, 'years').format()",
    "moment('2026-12-15').add(01, 'days').format()",
    "moment('2026-12-15').startOf('Day').format()",
    "moment('2026-12-15').format(null)",
    "moment('2026-12-15').format('a\\nb')",  // an escape
    "moment('2026-12-15').format('a\nb')",     // a line break
    "moment('2026-12-15').format().length",
    "moment('2026-12-15').isValid()",
    "moment.utc('2026-12-15').format()",
    "moment('2026-12-15').format(); 1",
    "moment('2026-12-15').toISOString(true)",
    "_.max([1, 2])",
};

TEST(MomentUtcTest, AnswersAsANewContextDoesAndLeavesTheRest) {
  ASSERT_TRUE(kZoneSet && ZoneIsUtc()) << "these answers hold in UTC only";
  auto reference = MakeReferenceEngine();
  for (const std::string& text : kCovered) {
    ASSERT_TRUE(IsLibraryCall(text)) << text;
    const auto got = MomentCallInUtc(text, NoClock);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(text))) << text;
  }
  for (const std::string& text : kLeft) EXPECT_FALSE(MomentCallInUtc(text, NoClock).has_value()) << text;
}

// Each "[" looks for its "]" only up to the next "[", so a run of them is read in one pass; a text
// past 1 KB (here a format whose 200,000 "x" would each give 13 characters) is left to the engine,
// whose time and heap limits bound it, and gives what a new context gives.
TEST(MomentUtcTest, RunsOfBracketsAndLongTextsAnswerAsANewContext) {
  ASSERT_TRUE(kZoneSet && ZoneIsUtc()) << "these answers hold in UTC only";
  auto reference = MakeReferenceEngine();
  const std::string brackets = "moment('2026-12-15').format('" + std::string(900, '[') + "a]YYYY[" +
                               std::string(60, 'b') + "')";
  const auto got = MomentCallInUtc(brackets, NoClock);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(brackets)));

  const std::string long_format = "moment('2026-12-15').format('" + std::string(200000, 'x') + "')";
  EXPECT_FALSE(MomentCallInUtc(long_format, NoClock).has_value());
  auto tiered = MakeEngine();
  EXPECT_EQ(Outcome(tiered->Eval(long_format)), Outcome(reference->Eval(long_format)));
}

TEST(MomentUtcTest, NowIsTheClockOfTheCall) {
  const auto before = std::chrono::system_clock::now();
  const auto got = MomentCallInUtc("moment().valueOf()", [] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
           1000;
  });
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(got.has_value());
  const auto ms = [](auto t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_GE(got->get<double>(), ms(before));
  EXPECT_LE(got->get<double>(), ms(after));
  EXPECT_EQ(Outcome(*MomentCallInUtc("moment().startOf('day').format('x')", [] { return 1781654400123.9; })),
            "value: \"1781654400000\"");
}

// Calls built from every unit spelling, token and literal the shortcut reads (and some it must
// refuse), with dates around the edges of months, years and weeks.
std::vector<std::string> GeneratedCalls(size_t n) {
  std::mt19937 rng(20261216);
  const auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  const std::string_view dates[] = {"2026-12-15", "2024-02-29", "2026-01-31", "2025-12-31 23:59:59",
                                    "2026-03-01T00:00", "1999-12-31 12", "1000-01-01", "9999-12-31",
                                    "2026-06-30 06:07:08", "2027-01-03", "2026-13-01", "2026-00-10",
                                    "2026-04-31", "2026-12-15 25:00", "2026-12-15 10:60"};
  const std::string_view units[] = {"years", "year", "y", "quarters", "quarter", "Q", "months", "month",
                                    "M", "weeks", "week", "w", "isoWeek", "W", "days", "day", "d", "date",
                                    "D", "hours", "hour", "h", "minutes", "minute", "m", "seconds",
                                    "second", "s", "milliseconds", "millisecond", "ms", "Days", "H"};
  const std::string_view pieces[] = {
      "YYYY", "YY", "Y", "YYY", "YYYYY", "YYYYYY", "M", "MM", "MMM", "D", "DD", "DDD", "DDDD", "Do",
      "d", "e", "E", "Q", "Qo", "H", "HH", "h", "hh", "k", "kk", "hmm", "hmmss", "Hmm", "Hmmss", "a",
      "A", "m", "mm", "s", "ss", "S", "SS", "SSS", "SSSS", "SSSSSSSSSS", "X", "x", "Z", "ZZ", "ZZZ",
      "T", "-", ":", " ", "/", "年", "月", "[", "]", "[at]", "[a[b]", "w|", "w",
      "g", "gg", "|", ".", ",", "b", "o", "y", "N", "z", "L", "𝒳"};
  std::vector<std::string> calls;
  while (calls.size() < n) {
    std::string call = "moment('" + std::string(pick(dates)) + "')";
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      switch (rng() % 4) {
        case 0:
        case 1: {
          const int amount = static_cast<int>(rng() % 81) - 40;
          call += std::string(rng() % 2 ? ".add(" : ".subtract(") + std::to_string(amount) + ", '" +
                  std::string(pick(units)) + "')";
          break;
        }
        default:
          call += std::string(rng() % 2 ? ".startOf('" : ".endOf('") + std::string(pick(units)) + "')";
      }
    }
    switch (rng() % 6) {
      case 0:
        call += ".valueOf()";
        break;
      case 1:
        call += rng() % 2 ? ".toISOString()" : ".unix()";
        break;
      case 2:
        break;
      default: {
        std::string format;
        for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) format += pick(pieces);
        call += ".format('" + format + "')";
      }
    }
    calls.push_back(call);
  }
  return calls;
}

TEST(MomentUtcTest, GeneratedCallsAnswerAsANewContextDoes) {
  ASSERT_TRUE(kZoneSet && ZoneIsUtc()) << "these answers hold in UTC only";
  auto reference = MakeReferenceEngine();
  size_t answered = 0;
  for (const std::string& call : GeneratedCalls(600)) {
    const auto got = MomentCallInUtc(call, NoClock);
    if (!got) continue;
    ++answered;
    EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(call))) << call;
  }
  // The generator aims at what the shortcut covers; most calls must reach it.
  EXPECT_GT(answered, 200u);
}

// Whatever the zone, the engine gives what a new context gives.
TEST(MomentUtcTest, TheEngineGivesWhatANewContextGivesInAnyZone) {
  auto tiered = MakeEngine();
  auto reference = MakeReferenceEngine();
  std::vector<std::string> calls = GeneratedCalls(150);
  calls.insert(calls.end(), kCovered.begin(), kCovered.end());
  ASSERT_TRUE(tiered->Eval("1").has_value());
  EXPECT_EQ(tiered->AnswersMomentCallsForTest(), ZoneIsUtc());
  for (const std::string& call : calls) {
    EXPECT_EQ(Outcome(tiered->Eval(call)), Outcome(reference->Eval(call))) << call;
  }
}

}  // namespace
}  // namespace rowlark::service::flow::js

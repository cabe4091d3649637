// Runs with TZ=UTC unless TZ is set; ctest runs it again in Asia/Shanghai (no change of offset
// since 1991, summer time 1986-1991), Europe/Berlin and Europe/London (summer time, London at UTC
// in winter). Every answer is compared with a new context's in the process's zone.
#include "service/flow/js/moment_native.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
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

double NoClock() {
  ADD_FAILURE() << "a call on a date text read the clock";
  return 0;
}

std::string ZoneName() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr ? tz : "";
}

// The process's zone, as the engine reads it.
const LocalZone& Zone() {
  static const std::shared_ptr<const LocalZone> zone = [] {
    auto z = LocalZone::Default();
    if (z == nullptr) std::abort();
    return z;
  }();
  return *zone;
}

// Zones whose offset stays put over the dates the fixed tables use (1969-2028: Shanghai's summer
// times lie outside them), where each of their calls must be answered.
bool Steady() { return ZoneName() == "UTC" || ZoneName() == "Asia/Shanghai"; }

std::optional<json::Value> Native(std::string_view text) { return MomentCallNative(text, NoClock, Zone()); }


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
    // Moment.js finds these in Object.prototype, not among its compiled formats.
    "moment('2026-12-15').format('__defineSetter__')",
    "moment('2026-12-15').format('constructor')",
    "moment('2026-12-15').format('toString')",
    "moment('2026-12-15').format('__proto__')",
    "moment('2026-12-15').format('hasOwnProperty')",
};

TEST(MomentNativeTest, AnswersAsANewContextDoesAndLeavesTheRest) {
  ASSERT_TRUE(kZoneSet);
  auto reference = MakeReferenceEngine();
  for (const std::string& text : kCovered) {
    ASSERT_TRUE(IsLibraryCall(text)) << text;
    const auto got = Native(text);
    if (Steady()) {
      ASSERT_TRUE(got.has_value()) << text;
    }
    if (got) {
      EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(text))) << text;
    }
  }
  for (const std::string& text : kLeft) EXPECT_FALSE(Native(text).has_value()) << text;
}

// Whatever Object.prototype holds in a new context, a format of that name gets no answer or
// Moment.js's own.
TEST(MomentNativeTest, FormatsNamedLikeObjectPrototypeMembersAnswerAsANewContext) {
  auto reference = MakeReferenceEngine();
  const auto names = reference->Eval("Object.getOwnPropertyNames(Object.prototype)");
  ASSERT_TRUE(names.has_value() && names->is_array() && !names->empty());
  for (const json::Value& name : *names) {
    const std::string text = "moment('2026-12-15').format('" + name.get<std::string>() + "')";
    if (const auto got = Native(text)) {
      EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(text))) << text;
    }
  }
}

TEST(MomentNativeTest, ZonesKnowTheirChanges) {
  constexpr int64_t kDay = 86400000;
  const auto utc = LocalZone::Open("UTC");
  const auto shanghai = LocalZone::Open("Asia/Shanghai");
  const auto berlin = LocalZone::Open("Europe/Berlin");
  ASSERT_TRUE(utc && shanghai && berlin);
  EXPECT_EQ(LocalZone::Open("Nowhere/Atlantis"), nullptr);
  EXPECT_EQ(shanghai->id(), "Asia/Shanghai");
  EXPECT_EQ(utc->FixedOffsetMs(-30610224000000, 253402300799999), 0);  // years 1000-9999
  // 1992-01-01 to 2100-01-01; 1988-07-01 alone; the spring of 1988.
  EXPECT_EQ(shanghai->FixedOffsetMs(694224000000, 4102444800000), 8 * 3600000);
  EXPECT_EQ(shanghai->FixedOffsetMs(583718400000, 583718400000), 9 * 3600000);
  EXPECT_EQ(shanghai->FixedOffsetMs(583718400000 - 90 * kDay, 583718400000), std::nullopt);
  // 2026-07-01 for a day; 2026-03-29T01:00Z, when summer time starts, at either end.
  EXPECT_EQ(berlin->FixedOffsetMs(1782864000000, 1782864000000 + kDay), 2 * 3600000);
  EXPECT_EQ(berlin->FixedOffsetMs(1774746000000 - kDay, 1774746000000), std::nullopt);
  EXPECT_EQ(berlin->FixedOffsetMs(1774746000000, 1774746000000 + kDay), 2 * 3600000);
  EXPECT_EQ(berlin->FixedOffsetMs(1774746000000 - kDay, 1774746000000 - 1), 3600000);
}

// Calls near changes of offset: answered only where none lies within two days of the dates the
// chain touches. Whether a call is answered is checked in every zone; the answer itself against a
// new context where the process runs in that zone.
TEST(MomentNativeTest, ChangesOfOffsetAreLeftToTheEngine) {
  struct Case {
    std::string_view zone;
    std::string_view text;
    bool answered;
  };
  const Case cases[] = {
      {"Europe/Berlin", "moment('2026-03-29 02:30').format()", false},  // a local time that does not exist
      {"Europe/Berlin", "moment('2026-10-25 02:30').valueOf()", false},  // one that exists twice
      {"Europe/Berlin", "moment('2026-03-20 12:00').add(9, 'days').format()", false},
      {"Europe/Berlin", "moment('2026-04-10').startOf('month').subtract(2, 'days').format()", false},
      {"Europe/Berlin", "moment('2026-03-27 12:00').format('YYYY-MM-DD Z')", false},  // within two days
      {"Europe/Berlin", "moment('2026-03-27 23:30').endOf('week').format('x')", false},
      {"Europe/Berlin", "moment('2026-03-25 12:00').format('YYYY-MM-DD HH:mm Z ZZ X x')", true},
      {"Europe/Berlin", "moment('2026-04-05 12:00').subtract(3, 'days').format('YYYY-MM-DD HH:mm Z')", true},
      {"Europe/Berlin", "moment('2026-07-15 23:30').add(1, 'hours').endOf('day').valueOf()", true},
      {"Europe/Berlin", "moment('2026-07-15 01:00').startOf('month').add(2, 'weeks').toISOString()", true},
      {"Europe/Berlin", "moment('2026-12-15 00:30').subtract(1, 'hours').format()", true},
      {"Europe/Berlin", "moment('2026-06-01').add(6, 'months').format()", false},
      {"Europe/Berlin", "moment('1900-06-01').format()", true},
      {"Europe/Berlin", "moment('1893-03-31 12:00').format()", false},  // local mean time until 1893-04-01
      {"Asia/Shanghai", "moment('1988-04-17 02:30').format()", false},
      {"Asia/Shanghai", "moment('1988-09-11 01:30').valueOf()", false},
      {"Asia/Shanghai", "moment('1988-04-01').add(1, 'months').format()", false},
      {"Asia/Shanghai", "moment('1988-07-01 12:00').format('YYYY-MM-DD HH:mm Z X')", true},
      {"Asia/Shanghai", "moment('1988-07-01 12:00').startOf('year').format()", false},
      {"Asia/Shanghai", "moment('1991-09-15 12:00').format()", false},
      {"Asia/Shanghai", "moment('1991-09-18 12:00').add(40, 'years').format('YYYY-MM-DD HH:mm Z')", true},
      {"Asia/Shanghai", "moment('1991-12-31').endOf('year').toJSON()", true},
      {"Asia/Shanghai", "moment('2026-12-15 00:30').startOf('day').subtract(1, 'ms').format()", true},
      {"Asia/Shanghai", "moment('1000-01-01').format()", false},  // local mean time, +08:05:43
      {"Asia/Shanghai", "moment('9999-12-31 23:59:59').format('Z X')", true},
      {"Asia/Shanghai", "moment('9999-12-31 23:59:59').add(8, 'hours').valueOf()", false},
      {"UTC", "moment('1000-01-01').format('Z X')", true},
      {"UTC", "moment('9999-12-31 23:59:59').add(1, 's').format()", false},
  };
  auto reference = MakeReferenceEngine();
  for (const Case& c : cases) {
    const auto zone = LocalZone::Open(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    const auto got = MomentCallNative(c.text, NoClock, *zone);
    EXPECT_EQ(got.has_value(), c.answered) << c.zone << ": " << c.text;
    if (got && c.zone == ZoneName()) {
      EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(c.text))) << c.text;
    }
  }
}

// Each "[" looks for its "]" only up to the next "[", so a run of them is read in one pass; a text
// past 1 KB (here a format whose 200,000 "x" would each give 13 characters) is left to the engine,
// whose time and heap limits bound it, and gives what a new context gives.
TEST(MomentNativeTest, RunsOfBracketsAndLongTextsAnswerAsANewContext) {
  // The long format takes the engine a while: time enough that a busy machine does not end one of
  // the two runs and not the other.
  Options slow;
  slow.timeout = std::chrono::seconds(60);
  Options slow_reference = slow;
  slow_reference.tiers = false;
  auto reference = MakeEngine(slow_reference);
  const std::string brackets = "moment('2026-12-15').format('" + std::string(900, '[') + "a]YYYY[" +
                               std::string(60, 'b') + "')";
  const auto got = Native(brackets);
  if (Steady()) {
    ASSERT_TRUE(got.has_value());
  }
  if (got) {
    EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(brackets)));
  }

  const std::string long_format = "moment('2026-12-15').format('" + std::string(200000, 'x') + "')";
  EXPECT_FALSE(Native(long_format).has_value());
  auto tiered = MakeEngine(slow);
  EXPECT_EQ(Outcome(tiered->Eval(long_format)), Outcome(reference->Eval(long_format)));
}

double ClockNow() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()) /
         1000;
}

TEST(MomentNativeTest, NowIsTheClockOfTheCall) {
  const auto before = std::chrono::system_clock::now();
  const auto got = MomentCallNative("moment().valueOf()", ClockNow, Zone());
  const auto after = std::chrono::system_clock::now();
  if (Steady()) {
    ASSERT_TRUE(got.has_value());
  }
  if (got) {
    const auto ms = [](auto t) {
      return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(got->get<double>(), ms(before));
    EXPECT_LE(got->get<double>(), ms(after));
  }
  // 2026-06-17T00:00:00.123Z: the local day starts at 00:00 UTC in UTC, at 16:00 UTC the day before
  // in Shanghai.
  const auto at = [] { return 1781654400123.9; };
  const auto utc = LocalZone::Open("UTC");
  const auto shanghai = LocalZone::Open("Asia/Shanghai");
  ASSERT_TRUE(utc && shanghai);
  EXPECT_EQ(Outcome(*MomentCallNative("moment().startOf('day').format('x')", at, *utc)), "value: \"1781654400000\"");
  EXPECT_EQ(Outcome(*MomentCallNative("moment().startOf('day').format('x Z')", at, *shanghai)),
            "value: \"1781625600000 +08:00\"");
}

// Calls built from every unit spelling, token and literal the shortcut reads (and some it must
// refuse), with dates around the edges of months, years and weeks.
std::vector<std::string> GeneratedCalls(size_t n) {
  std::mt19937 rng(20261216);
  const auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  const std::string_view dates[] = {"2026-12-15", "2024-02-29", "2026-01-31", "2025-12-31 23:59:59",
                                    "2026-03-01T00:00", "1999-12-31 12", "1000-01-01", "9999-12-31",
                                    "2026-06-30 06:07:08", "2027-01-03", "2026-13-01", "2026-00-10",
                                    "2026-04-31", "2026-12-15 25:00", "2026-12-15 10:60",
                                    "1988-04-17 02:30", "1991-09-15 01:30", "1989-07-01", "2026-03-29 02:30",
                                    "2026-10-25 02:30", "2026-03-27 12:00", "2026-10-27", "1900-06-01"};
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

TEST(MomentNativeTest, GeneratedCallsAnswerAsANewContextDoes) {
  auto reference = MakeReferenceEngine();
  const std::vector<std::string> calls = GeneratedCalls(600);
  size_t answered = 0;
  for (const std::string& call : calls) {
    const auto got = Native(call);
    if (!got) continue;
    ++answered;
    EXPECT_EQ(Outcome(*got), Outcome(reference->Eval(call))) << call;
  }
  std::cout << "answered natively in " << ZoneName() << ": " << answered << " of " << calls.size() << "\n";
  // The generator aims at what the native computation covers; in a zone without changes in recent
  // decades most calls must reach it.
  if (Steady()) {
    EXPECT_GT(answered, 200u);
  }
}

// Whatever the zone, the engine gives what a new context gives.
TEST(MomentNativeTest, TheEngineGivesWhatANewContextGivesInAnyZone) {
  auto tiered = MakeEngine();
  auto reference = MakeReferenceEngine();
  std::vector<std::string> calls = GeneratedCalls(150);
  calls.insert(calls.end(), kCovered.begin(), kCovered.end());
  calls.insert(calls.end(), kLeft.begin(), kLeft.end());
  ASSERT_TRUE(tiered->Eval("1").has_value());
  EXPECT_TRUE(tiered->AnswersMomentCallsForTest());
  for (const std::string& call : calls) {
    EXPECT_EQ(Outcome(tiered->Eval(call)), Outcome(reference->Eval(call))) << call;
  }
}

}  // namespace
}  // namespace rowlark::service::flow::js

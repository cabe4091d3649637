/*
 * Runs RewriteTimePhrases on parsed JSON queries and compares the whole query afterwards, since
 * the walk changes it in place. A value is rewritten when it stands under a date column or under
 * createTime or modifyTime, either directly or behind an operator such as "$gte". The column map
 * decides which names are date columns, and the job's environment supplies the instant, an
 * optional observer and the place for debug lines. Below the filter's top level the walk enters
 * "$or" lists and the "$and" lists inside them, and goes no deeper. The fixture tests use the
 * process clock and standard output; the WalkEnvTest tests replace both through the environment.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/bll/timephrase/timephrase.h"
#include "service/util/timex/fixed_clock.h"

namespace rowlark::app::bll {
namespace {

using model::entity::ExcelColNameTypeExtMap;
using rowlark::testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;

// Also compared as plain text with what the observer test gets from dump(), so the key order and
// the missing spaces matter.
constexpr const char* kToday = R"({"$gte":"2024-03-13 00:00:00","$lt":"2024-03-14 00:00:00"})";
constexpr const char* kThisWeek = R"({"$gte":"2024-03-11 00:00:00","$lt":"2024-03-18 00:00:00"})";

// Malformed text is reported as a failure and yields a default value, so the caller goes on
// without dereferencing an empty result.
json::Value Parse(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Placeholders TODAY and WEEK in `text` stand for the resolved range objects.
json::Value Expected(std::string text) {
  for (auto [name, range] : {std::pair{"TODAY", kToday}, std::pair{"WEEK", kThisWeek}}) {
    // Repeats until the name is gone, which ends because the inserted range contains neither
    // placeholder. The names stand unquoted in the text, so an object takes their place and not a
    // string.
    for (size_t at; (at = text.find(name)) != std::string::npos;) {
      text.replace(at, std::string_view(name).size(), range);
    }
  }
  return Parse(text);
}

// Pins the clock to a Wednesday afternoon and provides two columns: "d" counts as a date through
// its Format, and "plain" is a known column that is not a date. Names missing from the map are not
// columns at all.
class WalkTest : public ::testing::Test {
 protected:
  WalkTest() : clock_(2024, 3, 13, 14, 25, 36) {
    columns_["d"].Format = "date";
    columns_["plain"].DataType = "string";
  }

  // Runs the walk on `query_text`; returns the query and what it wrote to standard output.
  std::pair<json::Value, std::string> Rewrite(std::string_view query_text) {
    json::Value query = Parse(query_text);
    ::testing::internal::CaptureStdout();
    // Read once and used both as the anchor and as the job's reading, as the walk expects a single
    // instant for the whole query.
    const timex::Time now = timex::Now();
    const service::flow::JobEnv env{ctx_, timex::Reading{now}};
    RewriteTimePhrases(query, columns_, now, "proc-1", env);
    // Reading the captured output also ends the capture, so this must happen once for each call
    // before another capture can start.
    return {query, ::testing::internal::GetCapturedStdout()};
  }

  FixedClock clock_;
  // Tests may add columns before calling Rewrite, which passes the map on as it stands then.
  ExcelColNameTypeExtMap columns_;
  const service::Context ctx_ = service::Context::Background();
};

TEST_F(WalkTest, TopLevelConditions) {
  // Under an operator object each string is resolved on its own, so "$gte":"今天" becomes a range
  // nested under "$gte". Lists, numbers and null are left as they are, even when a list holds a
  // phrase.
  auto [q, out] = Rewrite(R"({"filter":{
      "d":"本周", "plain":"今天", "other":"今天",
      "createTime":"今天", "modifyTime":{"$gte":"今天","$in":["今天"],"$lt":5,"$ne":null},
      "n":3},
    "limit":10})");
  EXPECT_EQ(q, Expected(R"({"filter":{
      "d":WEEK, "plain":"今天", "other":"今天",
      "createTime":TODAY, "modifyTime":{"$gte":TODAY,"$in":["今天"],"$lt":5,"$ne":null},
      "n":3},
    "limit":10})"));
  EXPECT_THAT(out, HasSubstr("excelColNameTypeExtMap[key] in: d\n"));
  // The line is printed because "plain" is a known column, although its value stays unchanged.
  EXPECT_THAT(out, HasSubstr("excelColNameTypeExtMap[key] in: plain\n"));
  EXPECT_THAT(out, HasSubstr("createTime[key] in: createTime val: 今天\nval.(string): 今天\n"));
  EXPECT_THAT(out, HasSubstr("createTime[key] in: modifyTime val: {\"$gte\":\"今天\","));
  EXPECT_THAT(out, Not(HasSubstr("other")));
}

// A full date under a date column is not a phrase but is still put into the common layout:
// 2024-03-01 becomes 2024-03-01 00:00:00. An unknown phrase such as 下周 stays, and a "$and"
// directly in the filter is not entered.
TEST_F(WalkTest, ValuesThatAreNoPhraseOrNoText) {
  auto [q, out] = Rewrite(R"({"filter":{
      "d":{"$gte":"2024-03-01","$lt":"下周","$in":["本周"],"$eq":true},
      "createTime":["今天"], "modifyTime":"pump", "$and":[{"d":"今天"}]}})");
  EXPECT_EQ(q, Parse(R"({"filter":{
      "d":{"$gte":"2024-03-01 00:00:00","$lt":"下周","$in":["本周"],"$eq":true},
      "createTime":["今天"], "modifyTime":"pump", "$and":[{"d":"今天"}]}})"));
}

// The objects in a "$or" list are handled like the top level, and so are the objects in a "$and"
// list inside them. A further "$and" or "$or" below that, a "$and" that is not a list, and items
// that are not objects are passed over unchanged.
TEST_F(WalkTest, DisjunctionAndConjunctionInside) {
  auto [q, out] = Rewrite(R"({"filter":{"$or":[
      {"d":"今天", "plain":"今天", "x":"今天"},
      {"$and":[{"modifyTime":"本周", "d":{"$lt":"今天"}}, "skip", 7,
               {"$and":[{"d":"今天"}]}, {"$or":[{"d":"今天"}]}]},
      {"$and":{"d":"今天"}},
      {"$or":[{"d":"今天"}]},
      "skip", 3, null]}})");
  EXPECT_EQ(q, Expected(R"({"filter":{"$or":[
      {"d":TODAY, "plain":"今天", "x":"今天"},
      {"$and":[{"modifyTime":WEEK, "d":{"$lt":TODAY}}, "skip", 7,
               {"$and":[{"d":"今天"}]}, {"$or":[{"d":"今天"}]}]},
      {"$and":{"d":"今天"}},
      {"$or":[{"d":"今天"}]},
      "skip", 3, null]}})"));
  EXPECT_EQ(out, "");  // no debug lines below the top level
}

// Once the worksheet has a column called createTime, that column's format decides and the built-in
// treatment of the name no longer applies, at the top level and inside "$or" alike.
TEST_F(WalkTest, ColumnNamedCreateTimeFollowsTheColumnGate) {
  columns_["createTime"].DataType = "string";
  auto [q, out] = Rewrite(R"({"filter":{"createTime":"今天","$or":[{"createTime":"今天"}]}})");
  EXPECT_EQ(q, Parse(R"({"filter":{"createTime":"今天","$or":[{"createTime":"今天"}]}})"));
  EXPECT_EQ(out, "excelColNameTypeExtMap[key] in: createTime\n");

  // The DataType is still "string" here; setting the Format alone is enough to make the column a
  // date.
  columns_["createTime"].Format = "datetime";
  std::tie(q, out) = Rewrite(R"({"filter":{"createTime":"今天"}})");
  EXPECT_EQ(q, Expected(R"({"filter":{"createTime":TODAY}})"));
  EXPECT_EQ(out, "excelColNameTypeExtMap[key] in: createTime\n");
}

// The walk needs an object with an object under "filter". Anything else, including a query that is
// itself a string or null, must come through without change or output.
TEST_F(WalkTest, QueriesWithoutAnObjectFilterAreUntouched) {
  for (const char* text : {R"({"limit":1})", R"({"filter":["今天"]})", R"({"filter":"今天"})",
                           R"({"filter":null})", R"("今天")", "null"}) {
    auto [q, out] = Rewrite(text);
    EXPECT_EQ(q, Parse(text)) << text;
    EXPECT_EQ(out, "") << text;
  }
}

TEST_F(WalkTest, AllPhrasesOfAJobSeeOneInstant) {
  json::Value query = Parse(R"({"filter":{"d":"当前秒","$or":[{"createTime":{"$gte":"前5秒当前"}}]}})");
  // Read before the clock is moved, so the expected seconds are 36 to 37 and 31 to 36; a fresh
  // read during the walk would give 59 and 54 as starting points.
  const timex::Time now = timex::Now();
  FixedClock::Set(2024, 3, 13, 14, 25, 59);  // the clock moves on during the walk
  ::testing::internal::CaptureStdout();
  RewriteTimePhrases(query, columns_, now, "proc-1", service::flow::JobEnv{ctx_, timex::Reading{now}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(query, Parse(R"({"filter":{
      "d":{"$gte":"2024-03-13 14:25:36","$lt":"2024-03-13 14:25:37"},
      "$or":[{"createTime":{"$gte":{"$gte":"2024-03-13 14:25:31","$lt":"2024-03-13 14:25:36"}}}]}})"));
}

// A job's environment: its clock, not the process's, anchors "today"; its observer sees each value
// and what it becomes; its sink takes the debug lines.
TEST(WalkEnvTest, TheJobsClockObserverAndSinkAreUsed) {
  // Lies years away from the job's clock, so a value taken from the process clock cannot be
  // mistaken for the right one.
  FixedClock process(2030, 1, 1, 0, 0, 0);
  auto at = timex::Date(2024, 3, 13, 14, 25, 36);
  ASSERT_TRUE(at.has_value());
  struct Seen final : service::flow::JobObserver {
    // A null third argument means the value was left as it is; otherwise it points to the
    // replacement, which is turned into text during the call and not kept.
    void TimePhrase(std::string_view where, std::string_view text, const json::Value* becomes) override {
      lines.push_back(std::string(where) + " " + std::string(text) + " -> " +
                      (becomes == nullptr ? "unchanged" : becomes->dump()));
    }
    std::vector<std::string> lines;
  } seen;
  const service::Context ctx = service::Context::Background();
  const service::flow::JobEnv env{ctx, timex::Clock::Pinned(*at).Read(), &seen,
                                  service::flow::DebugSink::kNowhere};
  ExcelColNameTypeExtMap columns;
  columns["d"].Format = "date";
  json::Value query = Parse(R"({"filter":{"d":"今天","createTime":{"$lt":"前1天当前","$x":"x"}}})");
  ::testing::internal::CaptureStdout();
  RewriteTimePhrases(query, columns, env.time.now, "proc-1", env);
  // The same kind of conditions print debug lines in the fixture tests; with the sink set to
  // kNowhere nothing may reach standard output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(query, Expected(R"({"filter":{"d":TODAY,"createTime":{
      "$lt":{"$gte":"2024-03-12 14:25:36","$lt":"2024-03-13 14:25:36"},"$x":"x"}}})"));
  // The values are reported in key order, createTime before d, although the query names d first.
  // An operator's value is reported even when it is no phrase.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            R"(createTime.$lt 前1天当前 -> {"$gte":"2024-03-12 14:25:36","$lt":"2024-03-13 14:25:36"})",
                            "createTime.$x x -> unchanged",
                            std::string("d 今天 -> ") + kToday,
                        }));
}

// The observer hears where each value stands inside the filter, inside "$or" and its "$and" lists too.
TEST(WalkEnvTest, TheObserverHearsEachValuesPlace) {
  auto at = timex::Date(2024, 3, 13, 14, 25, 36);
  ASSERT_TRUE(at.has_value());
  struct Seen final : service::flow::JobObserver {
    void TimePhrase(std::string_view where, std::string_view text, const json::Value*) override {
      lines.push_back(std::string(where) + " " + std::string(text));
    }
    std::vector<std::string> lines;
  } seen;
  const service::Context ctx = service::Context::Background();
  const service::flow::JobEnv env{ctx, timex::Reading{*at}, &seen, service::flow::DebugSink::kNowhere};
  ExcelColNameTypeExtMap columns;
  columns["d"].Format = "date";
  // Of these values, "plain" and "x" are not date columns, so the observer must not hear of them
  // although they stand among the others.
  json::Value query = Parse(R"({"filter":{"d":{"$gte":"今天"},"$or":[{"plain":"x"},{"createTime":"今天"},
      {"$and":[{"x":"今天"},{"d":{"$lt":"今天"}}]}]}})");
  RewriteTimePhrases(query, columns, env.time.now, "proc-1", env);
  // List positions count from zero and include skipped items: createTime is in the second object
  // of "$or", hence $or.1. Keys are joined with dots down to the operator, and "$or" comes before
  // "d" in key order.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"$or.1.createTime 今天", "$or.2.$and.1.d.$lt 今天", "d.$gte 今天"}));
}

}  // namespace
}  // namespace rowlark::app::bll

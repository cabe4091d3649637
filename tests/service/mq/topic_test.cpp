/*
 * Pins joining, splitting and matching of topics with tables of inputs and wanted results, no
 * broker involved. Joining and splitting take the separator as an argument; matching takes a
 * filter and a topic and goes level by level.
 */
#include <gtest/gtest.h>

#include "service/mq/mq.h"
#include "service/mq/mqtt.h"

namespace rowlark::service::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(JoinTopic, JoinsWithTheBrokersSeparator) {
  EXPECT_EQ(JoinTopic({"a", "b", "c"}, '/'), "a/b/c");
  EXPECT_EQ(JoinTopic({"a", "b", "c"}, '.'), "a.b.c");
  EXPECT_EQ(JoinTopic({"only"}, '/'), "only");
  EXPECT_EQ(JoinTopic({}, '/'), "");
  // An empty part keeps its place; dropping it would shift the levels after it.
  EXPECT_EQ(JoinTopic({"a", "", "c"}, '/'), "a//c");
}

// A positive count caps the parts: 2 turns "x/y/z" into "x" and "y/z". Zero gives no parts, and a
// negative count sets no limit.
TEST(SplitTopic, CountLimitsThePartsAndTheLastKeepsTheRest) {
  struct Case {
    std::string topic;
    int count;
    Parts want;
  } cases[] = {
      {"x/y/z", 2, {"x", "y/z"}},
      {"x/y/z", 1, {"x/y/z"}},
      {"x/y/z", 3, {"x", "y", "z"}},
      {"x/y/z", 10, {"x", "y", "z"}},
      {"x/y/z", 0, {}},
      {"x/y/z", -1, {"x", "y", "z"}},
      {"x/y/z", -7, {"x", "y", "z"}},
      {"/x//", -1, {"", "x", "", ""}},
      {"/x//", 2, {"", "x//"}},
      {"", -1, {""}},
      {"", 3, {""}},
      {"plain", 2, {"plain"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, '/', c.count), c.want) << c.topic << " count " << c.count;
  }
  EXPECT_EQ(SplitTopic("a.b.c", '.', 2), (Parts{"a", "b.c"}));
}

// '#' also matches the level above it, so "a/#" takes "a", but neither wildcard in first place
// matches a topic starting with '$'.
TEST(TopicMatches, FollowsMqttWildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false},
      {"a/+", "a/", true},
      {"a/+", "a", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"#", "a/b", true},
      {"+/+", "a/b", true},
      {"+", "/a", false},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace rowlark::service::mq

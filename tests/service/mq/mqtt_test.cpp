// Against a real mosquitto (ROWLARK_MQTT_HOST/PORT; the AUTH_PORT listener requires a password).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "brokers.h"
#include "service/mq/mq.h"

namespace rowlark::service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::MqttSettings;
using testing::Inbox;
using testing::Into;
using testing::UniqueName;
using Parts = std::vector<std::string>;

// Runs the MQTT side of NewMQ against a live broker: each fixture test subscribes with Consume,
// sends with Publish and looks at what the inboxes collected. SetUp opens one connection per test
// and picks a unique first topic level, so that tests sharing the broker do not see each other's
// messages; TearDown runs the cleanup that NewMQ handed out. Subscriptions are made before the
// publishes they should catch. Where a message must not arrive, the tests first wait for one that
// must, then pause briefly before looking. The MQTTConnect tests skip the fixture because they
// need other settings.
class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mq = NewMQ(config::MQ{}, MqttSettings(), config::RabbitMQ{});
    ASSERT_TRUE(mq) << mq.error().Message();
    mq_ = mq->component;
    cleanup_ = mq->cleanup;
    root_ = UniqueName("rl");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when no cleanup has been stored yet.
    if (cleanup_) cleanup_();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<MQ> mq_;
  Cleanup cleanup_;
  std::string root_;
};

TEST_F(MQTTTest, PublishedPartsArriveOnTheJoinedTopicSplitByTheConsumersCount) {
  // The split count limits the number of parts: 2 cuts "<root>/two/y/z" at the first slash only, 1
  // leaves the topic whole, 0 gives no parts and -1 cuts at every slash.
  struct Case {
    std::string leaf;
    int split;
    Parts want;  // with "<root>" standing for the unique first level
  } cases[] = {
      {"two", 2, {"<root>", "two/y/z"}},
      {"none", 0, {}},
      {"all", -1, {"<root>", "all", "y", "z"}},
      {"one", 1, {"<root>/one/y/z"}},
  };
  // Held by pointer so that an Inbox keeps its address when the vector grows; the handlers go on
  // filling it after that.
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : cases) {
    inboxes.push_back(std::make_unique<Inbox>());
    ASSERT_TRUE(mq_->Consume(ctx_, {root_, c.leaf, "y", "z"}, c.split, Into(*inboxes.back())));
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(mq_->Publish(ctx_, {root_, c.leaf, "y", "z"}, "payload-" + c.leaf));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = inboxes[i]->WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << cases[i].leaf;
    Parts want;
    for (auto p : cases[i].want) {
      // 6 is the length of "<root>". Only the placeholder is replaced, so "<root>/one/y/z" keeps
      // its tail.
      if (auto at = p.find("<root>"); at != std::string::npos) p.replace(at, 6, root_);
      want.push_back(p);
    }
    EXPECT_EQ(got[0].topic, root_ + "/" + cases[i].leaf + "/y/z");
    EXPECT_EQ(got[0].parts, want) << cases[i].leaf;
    EXPECT_EQ(got[0].payload, "payload-" + cases[i].leaf);
  }
}

TEST_F(MQTTTest, PayloadBytesArriveUnchanged) {
  Inbox inbox;
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "bin"}, -1, Into(inbox)));
  // The explicit length of 10 is needed because the text starts with a zero byte; without it the
  // string would be empty.
  std::string payload("\0\xff{\"a\":1}\n", 10);
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "bin"}, payload));
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, payload);
}

TEST_F(MQTTTest, WildcardSubscriptionsReceiveOnlyMatchingTopics) {
  Inbox plus, hash;
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "+", "end"}, -1, Into(plus)));
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "#"}, -1, Into(hash)));
  // "+" stands for exactly one level, so only a/end fits the first filter: a/b/end has a level too
  // many and the bare end one too few. "#" takes all three below the root, while the fourth topic
  // has a different first level.
  for (const Parts& topic : {Parts{root_, "a", "end"}, Parts{root_, "a", "b", "end"},
                             Parts{root_, "end"}, Parts{root_ + "x", "a", "end"}}) {
    ASSERT_TRUE(mq_->Publish(ctx_, topic, "m"));
  }
  auto all = hash.WaitFor(3);
  std::this_thread::sleep_for(300ms);  // anything wrongly routed would be in by now
  // Multisets keep duplicates, so a message delivered twice would fail the comparison.
  std::multiset<std::string> hash_topics, plus_topics;
  for (const auto& m : hash.Snapshot()) hash_topics.insert(m.topic);
  for (const auto& m : plus.Snapshot()) plus_topics.insert(m.topic);
  EXPECT_EQ(hash_topics, (std::multiset<std::string>{root_ + "/a/end", root_ + "/a/b/end", root_ + "/end"}));
  EXPECT_EQ(plus_topics, (std::multiset<std::string>{root_ + "/a/end"}));
}

TEST_F(MQTTTest, UnSubscriptionStopsDelivery) {
  Inbox gone, sentinel;
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "gone"}, -1, Into(gone)));
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "sentinel"}, -1, Into(sentinel)));
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "gone"}, "before"));
  ASSERT_EQ(gone.WaitFor(1).size(), 1u);

  ASSERT_TRUE(mq_->UnSubscription(ctx_, {root_, "gone"}));
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "gone"}, "after"));
  // Sent after "after" on the same connection, so its arrival shows that the broker has already
  // dealt with the unwanted message.
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "sentinel"}, "done"));
  ASSERT_EQ(sentinel.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  auto got = gone.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "before");
}

TEST_F(MQTTTest, HandlersRunConcurrently) {
  // Each handler waits for the other; handled one after another, neither would return.
  std::atomic<int> arrived{0}, met{0};
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "pair"}, -1, [&](auto&, auto&, auto&) {
    arrived++;
    // The wait gives up after 500 rounds of 10 ms. Run one after another, the first handler would
    // leave with `arrived` at 1 and only the second would count, so `met` would end at 1.
    for (int i = 0; i < 500 && arrived.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    if (arrived.load() >= 2) met++;
  }));
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "pair"}, "1"));
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "pair"}, "2"));
  for (int i = 0; i < 100 && met.load() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(met.load(), 2);
}

TEST_F(MQTTTest, MalformedTopicsAreRefusedAndTheConnectionSurvives) {
  struct Case {
    const char* what;
    Parts topic;
    bool publish;
  } cases[] = {
      {"wildcard in a publish", {root_, "+"}, true},
      {"hash in a publish", {root_, "#"}, true},
      {"empty publish topic", {}, true},
      {"hash before the last level", {root_, "#", "x"}, false},
      {"wildcard inside a level", {root_, "a+"}, false},
      {"empty filter", {}, false},
  };
  // Wildcards belong to filters only, and there "+" must fill a whole level and "#" must be the
  // last one. Each case breaks one of these rules or has no levels at all.
  for (const auto& c : cases) {
    Status st = c.publish ? mq_->Publish(ctx_, c.topic, "x")
                          : mq_->Consume(ctx_, c.topic, -1, [](auto&, auto&, auto&) {});
    EXPECT_FALSE(st) << c.what;
  }
  // Uses the same connection as the refused calls, so a round trip here proves that none of them
  // cost the session.
  Inbox inbox;
  ASSERT_TRUE(mq_->Consume(ctx_, {root_, "still"}, -1, Into(inbox)));
  ASSERT_TRUE(mq_->Publish(ctx_, {root_, "still"}, "alive"));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST(MQTTConnect, RefusedOrUnreachableBrokerFailsWithTheStartMessage) {
  config::MQTT wrong_password = MqttSettings();
  wrong_password.Port = std::atoll(Env("ROWLARK_MQTT_AUTH_PORT").c_str());
  wrong_password.Username = Env("ROWLARK_MQTT_USER");
  wrong_password.Password = "not-the-password";
  // Copied from the wrong-password settings to keep the port of the listener that demands a login.
  config::MQTT no_credentials = wrong_password;
  no_credentials.Username.clear();
  no_credentials.Password.clear();
  config::MQTT unreachable = MqttSettings();
  unreachable.Port = 1;  // nothing listens there

  for (const auto& [what, settings] : {std::pair{"wrong password", wrong_password},
                                       std::pair{"no credentials", no_credentials},
                                       std::pair{"unreachable", unreachable}}) {
    auto mq = NewMQ(config::MQ{}, settings, config::RabbitMQ{});
    ASSERT_FALSE(mq) << what;
    EXPECT_TRUE(mq.error().Message().starts_with("创建MQTT客户端错误: ")) << mq.error().Message();
    // The error text may end up in logs, so it must not repeat the password.
    EXPECT_EQ(mq.error().Message().find("not-the-password"), std::string::npos);
  }
}

TEST(MQTTConnect, RightPasswordConnects) {
  config::MQTT s = MqttSettings();
  s.Port = std::atoll(Env("ROWLARK_MQTT_AUTH_PORT").c_str());
  s.Username = Env("ROWLARK_MQTT_USER");
  s.Password = Env("ROWLARK_MQTT_PASSWORD");
  auto mq = NewMQ(config::MQ{"mqtt", ""}, s, config::RabbitMQ{});
  ASSERT_TRUE(mq) << mq.error().Message();
  mq->cleanup();
}

}  // namespace
}  // namespace rowlark::service::mq

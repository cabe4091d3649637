// Every operation against a real redis-server and a real three-master cluster.
#include "service/stores/redisdb/client.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <set>
#include <thread>

#include "service/stores/redisdb/redis_client.h"
#include "service/stores/redisdb/support.h"
#include "service/stores/redisdb/wire.h"

namespace rowlark::service::stores::redisdb {
namespace {

using errors::Code;
using testing::Admin;
using testing::Env;
using testing::UniqueKey;

config::Redis SingleSettings() {
  config::Redis s;
  s.Addrs = std::vector<std::string>{Env("ROWLARK_REDIS_ADDR")};
  return s;
}

// Type is set only here; the single-server settings leave it at its default. The addresses are
// seeds, one entry for each comma-separated part of the variable.
config::Redis ClusterSettings() {
  config::Redis s;
  s.Type = "cluster";
  s.Addrs = testing::SplitComma(Env("ROWLARK_REDIS_CLUSTER_ADDRS"));
  return s;
}

// The bool parameter picks the deployment: false for the single server, true for the cluster, so
// each TEST_P body runs once against both. Every test builds its own client, but the servers keep
// their data between tests, which is why keys come from UniqueKey and are mostly deleted at the
// end.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto built = NewRedisDB(GetParam() ? ClusterSettings() : SingleSettings());
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    client_ = built->component;
    cleanup_ = built->cleanup;
  }
  void TearDown() override {
    // A failed ASSERT in SetUp returns before cleanup_ is assigned, and GoogleTest still runs
    // TearDown, so it can be empty here.
    if (cleanup_) cleanup_();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Client> client_;
  Cleanup cleanup_;
};

TEST_P(ClientTest, StringOperations) {
  const std::string a = UniqueKey("a"), b = UniqueKey("b"), missing = UniqueKey("missing");
  EXPECT_EQ(client_->Set(ctx_, a, "1", Expiry(0)).value(), "OK");
  EXPECT_EQ(client_->Get(ctx_, a).value(), "1");
  // The length 9 is 3 for "bin", 1 for the NUL, 3 for "ary" and 2 for CR LF. Without it the string
  // would end at the NUL. CR LF also ends lines in the Redis protocol, so the value must not be
  // cut there either.
  EXPECT_EQ(client_->Set(ctx_, a, std::string("bin\0ary\r\n", 9), Expiry(0)).value(), "OK");
  EXPECT_EQ(client_->Get(ctx_, a).value(), std::string("bin\0ary\r\n", 9));

  EXPECT_TRUE(client_->SetNX(ctx_, b, "first", Expiry(0)).value());
  EXPECT_FALSE(client_->SetNX(ctx_, b, "second", Expiry(0)).value());
  EXPECT_FALSE(client_->SetNX(ctx_, b, "third", Expiry(60000)).value());
  EXPECT_EQ(client_->Get(ctx_, b).value(), "first");

  // a and b usually live on different masters of the cluster: the counts are added up.
  EXPECT_EQ(client_->Exists(ctx_, {a, b, missing, a}).value(), 3);
  // Del counts the keys it removed, so the missing one adds nothing: 2 of 3. Exists above counts a
  // name as often as it is given, so a, b and a again make 3.
  EXPECT_EQ(client_->Del(ctx_, {a, b, missing}).value(), 2);
  EXPECT_EQ(client_->Exists(ctx_, {a, b}).value(), 0);
}

TEST_P(ClientTest, ExpiryRemovesTheKey) {
  const std::string a = UniqueKey("exp"), b = UniqueKey("expnx");
  ASSERT_TRUE(client_->Set(ctx_, a, "v", Expiry(50)).has_value());
  ASSERT_TRUE(client_->SetNX(ctx_, b, "v", Expiry(50)).value());
  // Shows that both keys were really stored, so that the 0 after the sleep can only come from
  // their expiry.
  EXPECT_EQ(client_->Exists(ctx_, {a, b}).value(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client_->Exists(ctx_, {a, b}).value(), 0);
}

TEST_P(ClientTest, HashOperations) {
  const std::string h = UniqueKey("hash");
  EXPECT_EQ(client_->HSet(ctx_, h, {{"a", "1"}, {"b", "2"}}).value(), 2);
  EXPECT_EQ(client_->HSet(ctx_, h, {{"b", "20"}, {"c", "3"}}).value(), 1);  // b overwritten
  EXPECT_EQ(client_->HGet(ctx_, h, "b").value(), "20");
  // The empty value of e is deliberate: HMGet below must return it as "", distinct from a field
  // that is absent.
  EXPECT_TRUE(client_->HMSet(ctx_, h, {{"d", "4"}, {"e", ""}}).value());
  EXPECT_TRUE(client_->HSetNX(ctx_, h, "f", "6").value());
  EXPECT_FALSE(client_->HSetNX(ctx_, h, "f", "7").value());
  EXPECT_EQ(client_->HGet(ctx_, h, "f").value(), "6");

  auto values = client_->HMGet(ctx_, h, {"a", "nope", "e"});
  ASSERT_TRUE(values.has_value());
  // Values come back in the order of the requested fields, with nullopt holding the place of
  // "nope" so that "e" stays third.
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"1", std::nullopt, ""}));

  EXPECT_EQ(client_->HGetAll(ctx_, h).value(),
            (std::map<std::string, std::string>{
                {"a", "1"}, {"b", "20"}, {"c", "3"}, {"d", "4"}, {"e", ""}, {"f", "6"}}));
  // Only a and b are removed and counted. Of the six fields, c, d, e and f remain, hence the 4
  // below.
  EXPECT_EQ(client_->HDel(ctx_, h, {"a", "b", "nope"}).value(), 2);
  EXPECT_EQ(client_->HGetAll(ctx_, h).value().size(), 4u);
  // Unlike Get, HGetAll on an absent key succeeds with an empty map instead of giving the nil
  // error.
  EXPECT_TRUE(client_->HGetAll(ctx_, UniqueKey("absent")).value().empty());
  EXPECT_EQ(client_->Del(ctx_, {h}).value(), 1);
}

TEST_P(ClientTest, AbsentKeyOrFieldIsTheNilError) {
  const std::string h = UniqueKey("nil");
  ASSERT_TRUE(client_->HSet(ctx_, h, {{"present", "x"}}).has_value());
  // Three ways to find nothing: an absent string key, an absent hash, and an absent field of a
  // hash that exists. Callers must be able to treat them alike.
  const std::vector<Result<std::string>> results = {
      client_->Get(ctx_, UniqueKey("absent")),
      client_->HGet(ctx_, UniqueKey("absent"), "f"),
      client_->HGet(ctx_, h, "absent-field"),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "redis: nil");
    EXPECT_EQ(r.error().code(), Code::kNil);
  }
  // A key of the wrong kind is an error of its own, not the nil error.
  auto wrong = client_->Get(ctx_, h);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Message().starts_with("WRONGTYPE")) << wrong.error().Message();
  EXPECT_FALSE(IsNil(wrong.error()));
  (void)client_->Del(ctx_, {h});
}

TEST_P(ClientTest, PipelineRepliesInOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(UniqueKey("pipe"));
  auto pipe = client_->Pipeline();
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(pipe->Set(keys[i], std::to_string(i), Expiry(0)).has_value());
  }
  // The Gets follow all 12 Sets, so the reply to keys[i] is at 12 + i. On the cluster the keys can
  // lie on different masters, and the replies must still come back in queueing order.
  for (const auto& k : keys) ASSERT_TRUE(pipe->Get(k).has_value());
  ASSERT_TRUE(pipe->HGet(UniqueKey("absent"), "f").has_value());
  // 12 Sets, 12 Gets and the one HGet.
  EXPECT_EQ(pipe->Len(), 25u);
  auto replies = pipe->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Message();
  ASSERT_EQ(replies->size(), 25u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*replies)[i], Reply::Status("OK"));
    EXPECT_EQ(AsString((*replies)[keys.size() + i]).value(), std::to_string(i));
  }
  // A nil reply does not fail Exec. It stays in its place in the list and becomes the nil error
  // only when converted.
  EXPECT_TRUE(IsNil(AsString(replies->back()).error()));
  // Exec empties the queue, so the same pipeline can be filled again, and running it empty
  // succeeds with no replies.
  EXPECT_EQ(pipe->Len(), 0u);
  EXPECT_TRUE(pipe->Exec(ctx_).value().empty());

  // Refused at queueing time, nothing sent.
  EXPECT_EQ(pipe->HMSet(keys[0], {}).error().code(), Code::kInvalidArgument);
  EXPECT_EQ(pipe->Len(), 0u);

  // A command the server refuses fails the whole Exec with the server's text.
  ASSERT_TRUE(pipe->HSet(keys[0], {{"f", "v"}}).has_value());
  // keys[0] still holds the string from the first Exec. Queueing the HSet succeeds because only
  // the server knows the key's type.
  auto failed = pipe->Exec(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("WRONGTYPE")) << failed.error().Message();
  EXPECT_EQ(client_->Del(ctx_, keys).value(), 12);
}

// The cache's write: the lock field and the record field, as one transaction per slot.
TEST_P(ClientTest, TxPipelineAppliesEveryCommand) {
  const std::string project = UniqueKey("project");
  const std::string record = project + "/table", lock = project + "/table/lock";
  const std::string other = UniqueKey("other");
  auto tx = client_->TxPipeline();
  ASSERT_TRUE(tx->HSetNX(lock, "id1", "0").has_value());
  ASSERT_TRUE(tx->HMSet(record, {{"id1", R"({"id":"id1"})"}}).has_value());
  ASSERT_TRUE(tx->Set(other, "v", Expiry(0)).has_value());
  // Queued last, behind commands on other keys, to check two things: it runs after the first
  // HSetNX on the same lock, and its reply returns to position 3 even if the queue was split by
  // slot.
  ASSERT_TRUE(tx->HSetNX(lock, "id1", "0").has_value());
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Message();
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_TRUE(AsBool((*replies)[0]).value());
  EXPECT_TRUE(AsBool((*replies)[1]).value());
  EXPECT_EQ((*replies)[2], Reply::Status("OK"));
  EXPECT_FALSE(AsBool((*replies)[3]).value());  // same slot, after the first: already set
  EXPECT_EQ(client_->HGet(ctx_, record, "id1").value(), R"({"id":"id1"})");
  EXPECT_EQ(client_->HGet(ctx_, lock, "id1").value(), "0");
  EXPECT_EQ(client_->Get(ctx_, other).value(), "v");
  (void)client_->Del(ctx_, {record, lock, other});
}

TEST_P(ClientTest, ConcurrentCommandsShareThePool) {
  // Fewer connections than threads, so commands wait for each other's connections.
  config::Redis settings = GetParam() ? ClusterSettings() : SingleSettings();
  // The pool size needs a client of its own; the fixture's client_ keeps the default settings.
  settings.PoolSize = 2;
  auto built = NewRedisDB(settings);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto client = built->component;
  const std::string h = UniqueKey("shared");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Field names are unique to a thread and step while the seven keys are shared. For t = 2
        // and i = 15, field "2-15" goes into the key ending in "-1". Each value equals its field
        // name, so a reply delivered to the wrong thread shows up as a mismatch.
        const std::string field = fmt::format("{}-{}", t, i);
        const std::string key = fmt::format("{}-{}", h, i % 7);
        if (!client->HSet(ctx_, key, {{field, field}})) ++failures;
        auto got = client->HGet(ctx_, key, field);
        if (!got || *got != field) ++failures;
        if (i % 10 == 0) {
          auto pipe = client->Pipeline();
          (void)pipe->HGet(key, field);
          (void)pipe->Exists({key});
          auto r = pipe->Exec(ctx_);
          if (!r || AsString((*r)[0]).value_or("") != field) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Keys all;
  for (int i = 0; i < 7; ++i) all.push_back(fmt::format("{}-{}", h, i));
  // i % 7 takes each value from 0 to 6 within 100 steps, so all seven keys exist.
  EXPECT_EQ(client->Del(ctx_, all).value(), 7);
  // TearDown cleans up only the fixture's client, so this one is released here.
  built->cleanup();
}

TEST_P(ClientTest, ExpiredContextSendsNothing) {
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(0));
  auto r = client_->Set(ctx, UniqueKey("late"), "v", Expiry(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  auto [cancelled, cancel_now] = ctx_.WithCancel();
  // Cancelled before Ping is called, so the command meets a context that is already finished.
  // Cancellation and a passed deadline must give different messages.
  cancel_now();
  EXPECT_EQ(client_->Ping(cancelled).error().Message(), "context canceled");
  cancel();
}

TEST_P(ClientTest, ClosedClientRefusesCommands) {
  ASSERT_TRUE(client_->Close().has_value());
  auto r = client_->Get(ctx_, UniqueKey("closed"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "redis: client is closed");
  EXPECT_FALSE(client_->Close().has_value());  // the cleanup logs this one
}

// The parameter's name ends the test name, as in Modes/ClientTest.StringOperations/Cluster, which
// lets a filter select one mode.
INSTANTIATE_TEST_SUITE_P(Modes, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

TEST(TransactionTest, SentInsideMultiExec) {
  const std::string addr = Env("ROWLARK_REDIS_ADDR");
  ASSERT_FALSE(addr.empty());
  auto hp = SplitHostPort(addr);
  ASSERT_TRUE(hp.has_value());
  // MONITOR shows every command the server runs, in order, with its arguments.
  redisContext* monitor = redisConnect(hp->host.c_str(), hp->port);
  ASSERT_TRUE(monitor != nullptr && monitor->err == 0);
  // Without a timeout the read loop below would block forever if EXEC never appeared; with it,
  // redisGetReply fails and the ASSERT reports it.
  redisSetTimeout(monitor, timeval{5, 0});
  // redisCommand waits for the reply, so monitoring is active before the transaction is sent.
  freeReplyObject(redisCommand(monitor, "MONITOR"));

  RedisClient client(addr, ConnOptions{});
  const std::string lock = UniqueKey("txlock"), key = UniqueKey("txset");
  auto tx = client.TxPipeline();
  ASSERT_TRUE(tx->HSetNX(lock, "f", "0").has_value());
  ASSERT_TRUE(tx->Set(key, "v", Expiry(0)).has_value());
  ASSERT_TRUE(tx->Exec(Context::Background()).has_value());

  // Other tests may share the server: keep only the lines of this test's keys and its
  // transaction markers, which come from this client's one connection.
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "exec") {
    void* raw = nullptr;
    ASSERT_EQ(redisGetReply(monitor, &raw), REDIS_OK) << "MONITOR stopped: " << monitor->errstr;
    std::string line(static_cast<redisReply*>(raw)->str, static_cast<redisReply*>(raw)->len);
    freeReplyObject(raw);
    // MONITOR prints each argument in quotes. A new MULTI restarts the list, dropping whatever an
    // earlier transaction left in it.
    if (line.find("\"MULTI\"") != std::string::npos) seen = {"multi"};
    // Nothing is recorded before a MULTI, so a command sent ahead of its transaction would be
    // missing from the list and fail the final comparison.
    if (seen.empty()) continue;
    if (line.find(lock) != std::string::npos) seen.push_back("hsetnx");
    if (line.find(key) != std::string::npos) seen.push_back("set");
    if (line.find("\"EXEC\"") != std::string::npos) seen.push_back("exec");
  }
  redisFree(monitor);
  EXPECT_EQ(seen, (std::vector<std::string>{"multi", "hsetnx", "set", "exec"}));
  (void)client.Del(Context::Background(), {lock, key});
}

}  // namespace
}  // namespace rowlark::service::stores::redisdb

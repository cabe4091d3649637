// Cluster routing against the real three-master cluster: spread of keys, MOVED and ASK.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service/stores/redisdb/redis_client.h"
#include "service/stores/redisdb/support.h"
#include "service/stores/redisdb/wire.h"

namespace rowlark::service::stores::redisdb {
namespace {

using testing::Admin;
using testing::Env;
using testing::UniqueKey;

std::vector<std::string> Seeds() { return testing::SplitComma(Env("ROWLARK_REDIS_CLUSTER_ADDRS")); }

// The cluster's own view: slot owner of `key`, from CLUSTER SLOTS of the first seed.
std::string OwnerOf(const std::string& key) {
  const std::string seed = Seeds().front();
  auto ranges = ParseClusterSlots(Admin(seed, {"CLUSTER", "SLOTS"}), "127.0.0.1");
  if (!ranges) return "";
  const int slot = KeySlot(key);
  for (const SlotRange& r : *ranges) {
    if (slot >= r.first && slot <= r.last) return r.addr;
  }
  return "";
}

std::string NodeId(const std::string& addr) { return Admin(addr, {"CLUSTER", "MYID"}).text; }

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = Seeds();
    ASSERT_EQ(seeds_.size(), 3u);
  }
  Context ctx_ = Context::Background();
  std::vector<std::string> seeds_;
};

TEST_F(ClusterTest, KeysSpreadOverEveryMaster) {
  RedisClusterClient client(seeds_, ConnOptions{});
  std::map<std::string, std::vector<std::string>> by_node;  // the cluster's own routing
  Keys keys;
  for (int i = 0; i < 60; ++i) {
    keys.push_back(UniqueKey("spread"));
    ASSERT_EQ(client.Set(ctx_, keys.back(), keys.back(), Expiry(0)).value(), "OK");
    by_node[OwnerOf(keys.back())].push_back(keys.back());
  }
  ASSERT_EQ(by_node.size(), 3u);
  for (const auto& [node, node_keys] : by_node) {
    // Each key is on the node the cluster says owns it: read it there without redirection.
    for (const std::string& k : node_keys) {
      EXPECT_EQ(Admin(node, {"GET", k}), Reply::String(k)) << k << " on " << node;
      EXPECT_EQ(client.NodeForKey(k), node);
    }
  }
  EXPECT_EQ(client.Exists(ctx_, keys).value(), 60);
  EXPECT_EQ(client.Del(ctx_, keys).value(), 60);
}

TEST_F(ClusterTest, HashTagsKeepKeysTogether) {
  RedisClusterClient client(seeds_, ConnOptions{});
  const std::string tag = "{" + UniqueKey("tag") + "}";
  std::set<std::string> nodes;
  for (const char* suffix : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(client.Set(ctx_, tag + suffix, suffix, Expiry(0)).has_value());
    nodes.insert(OwnerOf(tag + suffix));
  }
  EXPECT_EQ(nodes.size(), 1u);
  EXPECT_EQ(client.Del(ctx_, {tag + "a", tag + "b", tag + "c", tag + "d"}).value(), 4);
}

TEST_F(ClusterTest, FollowsAskDuringMigrationAndMovedAfterIt) {
  RedisClusterClient client(seeds_, ConnOptions{});
  const std::string key = UniqueKey("migrating");
  const std::string slot = std::to_string(KeySlot(key));
  ASSERT_EQ(client.Set(ctx_, key, "value", Expiry(0)).value(), "OK");  // map now loaded
  const std::string source = OwnerOf(key);
  std::string target;
  for (const std::string& n : seeds_) {
    if (n != source) target = n;
  }
  const std::string source_id = NodeId(source), target_id = NodeId(target);
  auto target_hp = SplitHostPort(target).value();
  // Whatever happens below, leave no slot half-migrated for the next run.
  struct Stabilize {
    std::vector<std::string> nodes;
    std::string slot;
    ~Stabilize() {
      for (const auto& n : nodes) (void)Admin(n, {"CLUSTER", "SETSLOT", slot, "STABLE"});
    }
  } stabilize{seeds_, slot};

  // Half-way: the key has moved, the slot has not. The source answers ASK.
  ASSERT_EQ(Admin(target, {"CLUSTER", "SETSLOT", slot, "IMPORTING", source_id}),
            Reply::Status("OK"));
  ASSERT_EQ(Admin(source, {"CLUSTER", "SETSLOT", slot, "MIGRATING", target_id}),
            Reply::Status("OK"));
  ASSERT_EQ(
      Admin(source, {"MIGRATE", target_hp.host, std::to_string(target_hp.port), key, "0", "5000"}),
      Reply::Status("OK"));
  EXPECT_TRUE(Admin(source, {"GET", key}).text.starts_with("ASK ")) << "no migration in progress";
  EXPECT_EQ(client.Get(ctx_, key).value(), "value");
  EXPECT_EQ(client.NodeForKey(key), source);  // ASK does not change the map

  // Done: every node learns the new owner; the client's map is stale and meets MOVED.
  for (const std::string& n : seeds_) {
    ASSERT_EQ(Admin(n, {"CLUSTER", "SETSLOT", slot, "NODE", target_id}), Reply::Status("OK"));
  }
  EXPECT_TRUE(Admin(source, {"GET", key}).text.starts_with("MOVED ")) << "slot did not move";
  EXPECT_EQ(client.Get(ctx_, key).value(), "value");
  EXPECT_EQ(client.NodeForKey(key), target);

  // A transaction whose slot moved under a stale map is sent again to the new owner.
  RedisClusterClient stale(seeds_, ConnOptions{});
  ASSERT_TRUE(stale.ReloadSlots(ctx_).has_value());
  ASSERT_EQ(Admin(target, {"DEL", key}).integer, 1);  // a node gives away only empty slots
  for (const std::string& n : seeds_) {
    ASSERT_EQ(Admin(n, {"CLUSTER", "SETSLOT", slot, "NODE", source_id}), Reply::Status("OK"));
  }
  auto tx = stale.TxPipeline();
  ASSERT_TRUE(tx->HSetNX(key + "/lock", "f", "0").has_value());  // another slot, not moved
  ASSERT_TRUE(tx->Set(key, "again", Expiry(0)).has_value());
  auto replies = tx->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Message();
  EXPECT_EQ(Admin(source, {"GET", key}), Reply::String("again"));
  EXPECT_EQ(stale.NodeForKey(key), source);
  (void)stale.Del(ctx_, {key, key + "/lock"});
}

// A slot that stays MIGRATING: a transaction whose keys have all left the source follows them to
// the importing node at once; one whose keys are split between the two waits for the migration to
// end, within its deadline; past the deadline the ASK reply is its error, marked transient.
TEST_F(ClusterTest, TransactionsFollowALongMigration) {
  RedisClusterClient client(seeds_, ConnOptions{});
  const std::string tag = "{" + UniqueKey("longmig") + "}";
  const std::string kept = tag + "kept", moved = tag + "moved", fresh = tag + "fresh";
  const std::string slot = std::to_string(KeySlot(tag));
  ASSERT_EQ(client.Set(ctx_, kept, "k", Expiry(0)).value(), "OK");
  ASSERT_EQ(client.Set(ctx_, moved, "m", Expiry(0)).value(), "OK");
  const std::string source = OwnerOf(kept);
  const std::string target = seeds_[0] == source ? seeds_[1] : seeds_[0];
  const std::string source_id = NodeId(source), target_id = NodeId(target);
  auto target_hp = SplitHostPort(target).value();
  struct Stabilize {
    std::vector<std::string> nodes;
    std::string slot;
    ~Stabilize() {
      for (const auto& n : nodes) (void)Admin(n, {"CLUSTER", "SETSLOT", slot, "STABLE"});
    }
  } stabilize{seeds_, slot};
  ASSERT_EQ(Admin(target, {"CLUSTER", "SETSLOT", slot, "IMPORTING", source_id}), Reply::Status("OK"));
  ASSERT_EQ(Admin(source, {"CLUSTER", "SETSLOT", slot, "MIGRATING", target_id}), Reply::Status("OK"));
  ASSERT_EQ(Admin(source, {"MIGRATE", target_hp.host, std::to_string(target_hp.port), moved, "0",
                           "5000"}),
            Reply::Status("OK"));

  // The transaction's key is new, so the source sends it to the importing node, which takes it
  // after ASKING. (With several keys, one of them missing, the importing node answers TRYAGAIN
  // until the migration ends: that transaction waits, like the split one below.)
  auto whole = client.TxPipeline();
  ASSERT_TRUE(whole->HSetNX(fresh, "f", "1").has_value());
  ASSERT_TRUE(whole->HSet(fresh, {{"g", "2"}}).has_value());
  auto replies = whole->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Message();
  EXPECT_EQ(Admin(source, {"EXISTS", fresh}).integer, 0) << "written on the importing node";

  // Split between the nodes, with a short deadline: the migration outlasts it.
  {
    auto [short_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(400));
    auto split = client.TxPipeline();
    ASSERT_TRUE(split->Set(kept, "k2", Expiry(0)).has_value());
    ASSERT_TRUE(split->Set(moved, "m3", Expiry(0)).has_value());
    const auto started = std::chrono::steady_clock::now();
    auto failed = split->Exec(short_ctx);
    cancel();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Message().starts_with("ASK ")) << failed.error().Message();
    EXPECT_TRUE(failed.error().Transient());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200))
        << "gave up before its deadline";
  }

  // Split, and the migration ends (the last key moves, the slot changes owner) while it waits.
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    (void)Admin(source, {"MIGRATE", target_hp.host, std::to_string(target_hp.port), kept, "0", "5000"});
    for (const std::string& n : seeds_) (void)Admin(n, {"CLUSTER", "SETSLOT", slot, "NODE", target_id});
  });
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::seconds(10));
  auto split = client.TxPipeline();
  ASSERT_TRUE(split->Set(kept, "k3", Expiry(0)).has_value());
  ASSERT_TRUE(split->Set(moved, "m4", Expiry(0)).has_value());
  auto done = split->Exec(ctx);
  cancel();
  finish.join();
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(Admin(target, {"GET", kept}), Reply::String("k3"));
  EXPECT_EQ(Admin(target, {"GET", moved}), Reply::String("m4"));
  EXPECT_EQ(Admin(target, {"HGET", fresh, "f"}), Reply::String("1"));
  EXPECT_EQ(client.NodeForKey(kept), target);

  // Give the slot back, empty, for the next run.
  ASSERT_EQ(Admin(target, {"DEL", kept, moved, fresh}).integer, 3);
  for (const std::string& n : seeds_) {
    ASSERT_EQ(Admin(n, {"CLUSTER", "SETSLOT", slot, "NODE", source_id}), Reply::Status("OK"));
  }
}

TEST_F(ClusterTest, PipelineOnStaleMapFollowsMoved) {
  RedisClusterClient client(seeds_, ConnOptions{});
  const std::string key = UniqueKey("pipemoved");
  const std::string slot = std::to_string(KeySlot(key));
  ASSERT_TRUE(client.ReloadSlots(ctx_).has_value());
  const std::string source = OwnerOf(key);
  std::string target = seeds_[0] == source ? seeds_[1] : seeds_[0];
  // The slot holds no keys, so it can be handed over at once.
  for (const std::string& n : seeds_) {
    ASSERT_EQ(Admin(n, {"CLUSTER", "SETSLOT", slot, "NODE", NodeId(target)}), Reply::Status("OK"));
  }
  auto pipe = client.Pipeline();
  ASSERT_TRUE(pipe->Set(key, "v", Expiry(0)).has_value());
  ASSERT_TRUE(pipe->Get(key).has_value());
  auto replies = pipe->Exec(ctx_);
  ASSERT_TRUE(replies.has_value()) << replies.error().Message();
  EXPECT_EQ((*replies)[1], Reply::String("v"));
  EXPECT_EQ(Admin(target, {"GET", key}), Reply::String("v"));
  (void)client.Del(ctx_, {key});
}

TEST_F(ClusterTest, CrossSlotKeysInAPipelineAreRefused) {
  RedisClusterClient client(seeds_, ConnOptions{});
  auto pipe = client.Pipeline();
  auto queued = pipe->Del({"{a}1", "{b}2"});
  ASSERT_FALSE(queued.has_value());
  EXPECT_TRUE(queued.error().Message().starts_with("CROSSSLOT")) << queued.error().Message();
  EXPECT_TRUE(pipe->Del({"{a}1", "{a}2"}).has_value());
}

}  // namespace
}  // namespace rowlark::service::stores::redisdb

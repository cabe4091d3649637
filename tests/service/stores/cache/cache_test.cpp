/*
 * Runs the record cache against live servers, once with a single Redis and once with a cluster,
 * and with MongoDB as the source on a miss. The fixture connects both clients from addresses in
 * the environment and gives each process and target its own project, which is the database name in
 * MongoDB and the key prefix in Redis. The tests read through GetByDB and Get or write through
 * Update, then look at the hashes directly to see what was stored. The last test covers the
 * renaming of ids alone and needs no server.
 */
#include "service/stores/cache/cache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "service/stores/cache/table/table.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/mongodb/pipeline/keys.h"
#include "service/stores/mongodb/support.h"
#include "service/stores/redisdb/client.h"

namespace rowlark::service::stores::cache {
namespace {

using rowlark::testing::ClosedPort;
using rowlark::testing::Env;
using rowlark::testing::kStartServersHint;

json::Value J(const char* text) { return json::Value::parse(text); }

// One Redis deployment the cache is run against.
struct RedisTarget {
  const char* name;
  const char* env;  // address variable
  const char* type;
};
// The name becomes part of the project and of the test's name, so it must be unique and hold only
// letters, digits and underscores.
const RedisTarget kTargets[] = {{"single", "ROWLARK_REDIS_ADDR", ""},
                                {"cluster", "ROWLARK_REDIS_CLUSTER_ADDRS", "cluster"}};

struct Column {
  std::string name;
  double width = 0;
};
// Found by argument-dependent lookup, so it must stay in Column's namespace. A value of the wrong
// type fails here, and the read reports that as an invalid argument.
void from_json(const json::Value& j, Column& c) {
  j.at("name").get_to(c.name);
  j.at("width").get_to(c.width);
}

class CacheTest : public ::testing::TestWithParam<RedisTarget> {
 protected:
  // A failed ASSERT leaves this early and skips the test body, but TearDown still runs. Members
  // are therefore filled step by step and tested there before use.
  void SetUp() override {
    const std::string redis_addrs = Env(GetParam().env);
    const std::string mongo_uri = Env("ROWLARK_MONGO_URI");
    // Without the variable the test fails; it is not skipped.
    ASSERT_FALSE(redis_addrs.empty()) << GetParam().env << kStartServersHint;
    ASSERT_FALSE(mongo_uri.empty()) << "ROWLARK_MONGO_URI" << kStartServersHint;

    config::Redis rs;
    rs.Type = GetParam().type;
    std::vector<std::string> addrs;
    std::stringstream ss(redis_addrs);
    // Splits at commas: "h1:1,h2:2" gives two addresses.
    for (std::string a; std::getline(ss, a, ',');) addrs.push_back(a);
    rs.Addrs = addrs;
    auto r = redisdb::NewRedisDB(rs);
    ASSERT_TRUE(r) << r.error().Message();
    redis_ = r->component;
    redis_cleanup_ = r->cleanup;

    config::Mongo ms;
    ms.Addr = mongo_uri;
    ms.HeartbeatInterval = 10;
    auto m = mongodb::NewMongoDB(ms);
    ASSERT_TRUE(m) << m.error().Message();
    mongo_ = m->component;
    mongo_cleanup_ = m->cleanup;

    // The process id keeps parallel runs apart, and the target's name keeps the two Redis
    // deployments apart in the one MongoDB they share.
    project_ = "cache_test_" + std::to_string(::getpid()) + "_" + GetParam().name;
    // Process ids are reused, so data of an earlier run that never reached TearDown may still be
    // there.
    ASSERT_TRUE(mongo_->DropDatabase(ctx_, project_));
    ASSERT_TRUE(redis_->Del(ctx_, {RecordKey(project_, "table"), LockKey(project_, "table")}));
  }

  void TearDown() override {
    // The data goes first, since the cleanups below end the clients' use. Failures here are
    // ignored and do not fail the test.
    if (redis_) (void)redis_->Del(ctx_, {RecordKey(project_, "table"), LockKey(project_, "table")});
    if (mongo_) (void)mongo_->DropDatabase(ctx_, project_);
    if (redis_cleanup_) redis_cleanup_();
    if (mongo_cleanup_) mongo_cleanup_();
  }

  // Reads Redis past the cache. A missing field is an error result, which the tests use through
  // value_or and EXPECT_FALSE.
  Result<std::string> HGet(const std::string& key, const std::string& field) {
    return redis_->HGet(ctx_, key, field);
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<redisdb::Client> redis_;
  std::shared_ptr<mongodb::Client> mongo_;
  // Empty until the matching client is connected; calling an empty one would fail, hence the
  // checks in TearDown.
  Cleanup redis_cleanup_, mongo_cleanup_;
  std::string project_;
};

TEST_P(CacheTest, MissReadsMongoRenamesEveryIdAndFillsTheHashAndLock) {
  ASSERT_TRUE(mongo_->InsertOne(ctx_, project_, "table", J(R"({
      "_id": "t1", "name": "设备巡检",
      "schema": {"_id": "s", "cols": [{"_id": "c1", "rows": [{"_id": "deep"}]}, "plain", 3]}})")));

  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "t1");
  ASSERT_TRUE(text) << text.error().Message();
  // Keys come out sorted, so "cols" stands before the renamed "id". Array elements that aren't
  // objects and non-ASCII text pass through unchanged.
  const std::string expected =
      R"({"id":"t1","name":"设备巡检","schema":{"cols":[{"id":"c1","rows":[{"id":"deep"}]},"plain",3],"id":"s"}})";
  EXPECT_EQ(*text, expected);

  // Layout: "<project>/table" field t1, "<project>/table/lock" field t1 = 0.
  auto stored = HGet(project_ + "/table", "t1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, expected);
  auto lock = HGet(project_ + "/table/lock", "t1");
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(*lock, "0");

  // The worksheet form reads the same entry into a map.
  json::Value table;
  ASSERT_TRUE(table::Get(ctx_, *redis_, *mongo_, project_, "t1", table));
  EXPECT_EQ(table["schema"]["cols"][0]["id"], "c1");
  EXPECT_FALSE(table.contains("_id"));
}

TEST_P(CacheTest, FilledAndCachedReadsGiveTheSameValue) {
  // The fill hands back the record it read; the next read decodes the cached text. Both must agree.
  ASSERT_TRUE(mongo_->InsertOne(ctx_, project_, "table", J(R"({
      "_id": "t1", "nz": -0.0, "big": 12345678901234567890, "tiny": 1e-7, "at": {"$date": 1700000000000},
      "s": "<&>\u2028", "cols": [{"_id": "c1", "w": 1.5}, null, true]})")));
  json::Value filled, cached;
  // The first call misses and fills the cache; the second finds the text.
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", filled));
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", cached));
  EXPECT_EQ(filled, cached);
  // -0.0 equals 0.0, so the comparison above can't notice a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(cached["nz"].get<double>()));
  EXPECT_EQ(cached["at"], "2023-11-14T22:13:20.000Z");
  // The two fallbacks differ on purpose: if both calls failed, equal ones would make the test
  // pass.
  EXPECT_EQ(HGet(project_ + "/table", "t1").value_or("absent"), json::Marshal(filled).value_or("?"));
}

TEST_P(CacheTest, HitIsServedWithoutMongo) {
  // A MongoDB nobody answers: touching it would fail the read.
  auto dead = mongodb::NewClient(mongodb::Options{
      .uri = "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) + "/?serverSelectionTimeoutMS=300"});
  ASSERT_TRUE(dead) << dead.error().Message();
  // Stored directly and without a lock entry, which shows that a hit doesn't depend on the lock.
  ASSERT_TRUE(redis_->HSet(ctx_, RecordKey(project_, "table"), {{"t1", R"({"id":"t1","v":1})"}}));

  auto text = GetByDB(ctx_, *redis_, **dead, project_, "table", "t1");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"id":"t1","v":1})");

  // A miss does reach MongoDB: its error comes back unchanged and nothing is cached.
  auto miss = GetByDB(ctx_, *redis_, **dead, project_, "table", "t2");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().code(), errors::Code::kUnavailable) << miss.error().Message();
  // That prefix marks a failed cache write, and a failed read from MongoDB must not look like one.
  EXPECT_FALSE(miss.error().Message().starts_with("更新缓存数据错误")) << miss.error().Message();
  EXPECT_FALSE(HGet(project_ + "/table", "t2"));
  EXPECT_FALSE(HGet(project_ + "/table/lock", "t2"));
}

TEST_P(CacheTest, MissingDocumentIsCachedAsEmptyObject) {
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "nope");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "{}");
  // The old content must be gone after the read: the result is replaced, not merged into.
  json::Value result = J(R"({"stale": true})");
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "nope", result));
  EXPECT_EQ(result, json::Value::object());
  EXPECT_EQ(HGet(project_ + "/table", "nope").value_or("absent"), "{}");
  EXPECT_EQ(HGet(project_ + "/table/lock", "nope").value_or("absent"), "0");

  // Remembered: a document stored later is not seen through the cache.
  ASSERT_TRUE(mongo_->InsertOne(ctx_, project_, "table", J(R"({"_id":"nope","late":true})")));
  EXPECT_EQ(GetByDB(ctx_, *redis_, *mongo_, project_, "table", "nope").value_or("error"), "{}");
}

TEST_P(CacheTest, RedisErrorsOtherThanNilComeBackUnchanged) {
  // The record hash's key holds a string: HGET answers WRONGTYPE.
  ASSERT_TRUE(redis_->Set(ctx_, RecordKey(project_, "table"), "not a hash", redisdb::Expiry(0)));
  // Asking Redis directly gives the exact error text to compare with, so its wording needn't be
  // spelled out here.
  auto direct = redis_->HGet(ctx_, RecordKey(project_, "table"), "t1");
  ASSERT_FALSE(direct);
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "t1");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), direct.error().Message());
  EXPECT_TRUE(text.error().Message().starts_with("WRONGTYPE")) << text.error().Message();
}

TEST_P(CacheTest, CacheWriteFailuresCarryTheirMessages) {
  // The lock key holds a string: the transaction fails on EXEC.
  ASSERT_TRUE(redis_->Set(ctx_, LockKey(project_, "table"), "not a hash", redisdb::Expiry(0)));
  ASSERT_TRUE(mongo_->InsertOne(ctx_, project_, "table", J(R"({"_id":"t1"})")));
  // The record hash is absent, so the read misses and goes to MongoDB as usual; only the write
  // back meets the broken lock key.
  auto text = GetByDB(ctx_, *redis_, *mongo_, project_, "table", "t1");
  ASSERT_FALSE(text);
  // Two prefixes: the outer one is added by the read, the inner one by the failed transaction.
  // Update, called directly below, gives the inner one alone.
  EXPECT_TRUE(text.error().Message().starts_with("更新缓存数据错误, 提交更新缓存数据事务错误, "))
      << text.error().Message();

  auto st = Update(ctx_, *redis_, project_, "table", "t1", J(R"({"id":"t1"})"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("提交更新缓存数据事务错误, ")) << st.error().Message();

  // NaN has no JSON form, so this fails at serialization. The lock key is still broken, yet the
  // message names no transaction, so the text is made before Redis is asked.
  auto bad = Update(ctx_, *redis_, project_, "table", "t1", json::Value{{"x", std::nan("")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("序列化数据错误, ")) << bad.error().Message();
}

TEST_P(CacheTest, UpdateWritesTextAndKeepsAnExistingLock) {
  ASSERT_TRUE(redis_->HSet(ctx_, LockKey(project_, "table"), {{"t1", "7"}}));
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "t1", J(R"({"b":"<&>","a":1})")));
  EXPECT_EQ(HGet(project_ + "/table", "t1").value_or("absent"), R"({"a":1,"b":"\u003c\u0026\u003e"})");
  // The lock entry is set to "0" only where none exists; an update must not reset a value already
  // there.
  EXPECT_EQ(HGet(project_ + "/table/lock", "t1").value_or("absent"), "7");
}

TEST_P(CacheTest, RepeatedReadsFollowTheCachedTextAndHandOutOwnCopies) {
  // Decoded values of recent texts are kept per thread: what a read gives must still be the
  // decoding of the text Redis holds now, and a caller's changes must not reach the next reader.
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "t1", J(R"({"v":1,"cols":[{"id":"a"}]})")));
  json::Value first;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", first));
  // Changes at the top and deep inside: a copy that shared its nested values would pass the first
  // and fail the second.
  first["v"] = 99;
  first["cols"][0]["id"] = "changed";
  json::Value again;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", again));
  EXPECT_EQ(again, J(R"({"v":1,"cols":[{"id":"a"}]})"));

  // Same id, new text: a decoded value kept by id instead of by text would still give v = 1 here.
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "t1", J(R"({"v":2})")));
  json::Value updated;
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", updated));
  EXPECT_EQ(updated, J(R"({"v":2})"));

  // More texts than are kept, then the first again; and a text that does not decode fails each
  // time with the decoder's error.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", id, json::Value{{"i", i}}));
    json::Value got;
    ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", id, got));
    EXPECT_EQ(got, (json::Value{{"i", i}}));
  }
  // Whether the decoded value was kept or dropped during the loop, the answer must be the same.
  ASSERT_TRUE(Get(ctx_, *redis_, *mongo_, project_, "table", "t1", updated));
  EXPECT_EQ(updated, J(R"({"v":2})"));
  // Written straight to Redis, since Update serializes a value and would not produce a cut-off
  // text.
  ASSERT_TRUE(redis_->HSet(ctx_, RecordKey(project_, "table"), {{"broken", R"({"v":)"}}));
  // The second round shows that the failed decoding wasn't kept as a result.
  for (int i = 0; i < 2; ++i) {
    json::Value broken;
    auto st = Get(ctx_, *redis_, *mongo_, project_, "table", "broken", broken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), errors::Code::kInvalidArgument) << st.error().Message();
  }
}

TEST_P(CacheTest, GetDecodesIntoRecords) {
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "good", J(R"({"name":"温度","width":120})")));
  // Valid JSON and a successful update, but the name is a number. The text is only held against
  // Column's types when it is read.
  ASSERT_TRUE(Update(ctx_, *redis_, project_, "table", "bad", J(R"({"name":5})")));
  Column c;
  ASSERT_TRUE(table::Get(ctx_, *redis_, *mongo_, project_, "good", c));
  EXPECT_EQ(c.name, "温度");
  EXPECT_EQ(c.width, 120);
  auto st = table::Get(ctx_, *redis_, *mongo_, project_, "bad", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), errors::Code::kInvalidArgument);
}

// Builds names such as Redis/CacheTest.GetDecodesIntoRecords/cluster, so one deployment can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Redis, CacheTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenameUnderlineIDTest, RenamesAtEveryDepthAndLeavesOtherKeys) {
  // Covers an id whose value is itself an object with an id, and arrays within arrays. A key that
  // merely ends in "_id" and a string value "_id" must stay as they are.
  json::Value v = J(R"([{"_id":1,"a":{"_id":{"_id":2}},"list":[[{"_id":3}]],"x_id":4}, "_id"])");
  mongodb::ConvertKeyUnderlineID(v);
  EXPECT_EQ(v, J(R"([{"id":1,"a":{"id":{"id":2}},"list":[[{"id":3}]],"x_id":4}, "_id"])"));
}

}  // namespace
}  // namespace rowlark::service::stores::cache

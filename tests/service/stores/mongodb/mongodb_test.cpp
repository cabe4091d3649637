/*
 * Exercises the MongoDB client against closed ports, against a test server started by the test
 * itself, and against the server named in an environment variable. NewMongoDB pings before it
 * hands over a component together with its cleanup function, while NewClient gives a client
 * without contacting a server, which the test closes itself. ClientTest builds on the first and
 * gives its tests a database of their own, dropped before and after use. The timing tests measure
 * the wall time of a call and check bounds, not exact durations.
 */
#include "service/stores/mongodb/mongodb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/stores/mongodb/support.h"
#include "support/process/process.h"

namespace rowlark::service::stores::mongodb {
namespace {

using namespace std::chrono_literals;
using rowlark::testing::ClosedPort;
using rowlark::testing::Env;
using rowlark::testing::kStartServersHint;
using rowlark::testing::Process;

// A macro and not a function, because ASSERT_FALSE returns from the function it stands in: here
// that ends the test itself. It also declares uri in the caller's scope. A missing variable
// therefore fails the test instead of skipping it.
#define REQUIRE_MONGO_URI()              \
  const std::string uri = Env("ROWLARK_MONGO_URI"); \
  ASSERT_FALSE(uri.empty()) << "ROWLARK_MONGO_URI" << kStartServersHint

// The heartbeat has to be set, since a value of 0 is refused when the client is made. The other
// fields keep their defaults unless a test changes them.
config::Mongo Settings(std::string addr) {
  config::Mongo s;
  s.Addr = std::move(addr);
  s.HeartbeatInterval = 10;
  return s;
}

json::Value J(const char* text) { return json::Value::parse(text); }

TEST(NewMongoDBTest, ServerDownFailsWithPingErrorAfterTheSelectionTimeout) {
  const auto uri = "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) +
                   "/?serverSelectionTimeoutMS=1500";
  const auto start = std::chrono::steady_clock::now();
  auto c = NewMongoDB(Settings(uri));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("Mongo客户端Ping错误: ")) << c.error().Message();
  // Something must follow the prefix, so that the cause of the failed ping is not lost.
  EXPECT_GT(c.error().Message().size(), std::string("Mongo客户端Ping错误: ").size());
  // The bound lies 100 ms below the 1500 ms selection timeout to leave room for timer inaccuracy.
  EXPECT_GE(waited, 1400ms) << "the ping must wait for server selection, not fail at once";
}

// The driver waits up to serverSelectionTimeoutMS (30 s here) for a usable server; an operation
// with a deadline gives up at its deadline instead, as a transient failure.
TEST(NewMongoDBTest, AnOperationWaitsForAServerNoLongerThanItsDeadline) {
  auto c =
      NewClient(*Options::From(Settings("mongodb://127.0.0.1:" + std::to_string(ClosedPort()))));
  // NewClient succeeds although nothing listens on the port. NewMongoDB would already fail here
  // with its ping, before an operation could be tried.
  ASSERT_TRUE(c) << c.error().Message();
  auto [ctx, cancel] = Context::Background().WithTimeout(500ms);
  const auto start = std::chrono::steady_clock::now();
  auto found = (*c)->FindByID(ctx, "p", "table", "t1");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Cancelling ahead of the assertions releases the context even when one of them leaves the test
  // early.
  cancel();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Transient()) << found.error().Message();
  EXPECT_LT(waited, 2s);
  (void)(*c)->Close();
}

// A server that stops answering (SIGSTOP): the operation on the open connection ends after the
// socket timeout, later ones at their deadline once the server is known to be gone.
TEST(NewMongoDBTest, AStoppedServerFailsOperationsWithinBounds) {
  const std::string script = Env("ROWLARK_MONGO_SERVER_SCRIPT");
  ASSERT_FALSE(script.empty()) << "ROWLARK_MONGO_SERVER_SCRIPT" << kStartServersHint;
  const std::string ready = "mongo-server listening on 127.0.0.1:";
  // Port 0 lets the system pick a free port, which the server then prints after the ready text.
  Process server("/usr/bin/env", {"node", script, "--port", "0"});
  ASSERT_TRUE(server.WaitForOutput(ready, 10s, false)) << server.Stderr();
  // Takes everything behind the ready text, including what follows the number. The later std::stoi
  // stops at the first character that is not a digit, so "40123" with a line end gives 40123.
  const std::string port = server.Stdout().substr(server.Stdout().find(ready) + ready.size());
  config::Mongo settings = Settings("mongodb://127.0.0.1:" + std::to_string(std::stoi(port)) +
                                    "/?socketTimeoutMS=1000&connectTimeoutMS=1000");
  // A heartbeat of one second lets the client notice the silent server within the few rounds of
  // the loop below.
  settings.HeartbeatInterval = 1;
  auto c = NewMongoDB(settings);
  ASSERT_TRUE(c) << c.error().Message();
  // A stopped process keeps its sockets open, so the client meets silence and not a refused or
  // closed connection. Only timeouts can end the call.
  server.Signal(SIGSTOP);
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(1500ms);
    const auto start = std::chrono::steady_clock::now();
    auto found = c->component->FindByID(ctx, "p", "table", "t1");
    const auto waited = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Transient()) << found.error().Message();
    // Both ways to fail fit this bound: a socket timeout after 1000 ms, or the deadline at 1500 ms
    // with a second to spare.
    EXPECT_LT(waited, 2500ms) << found.error().Message();
  }
  // The server runs again before cleanup, so closing the client does not face a peer that cannot
  // answer.
  server.Signal(SIGCONT);
  c->cleanup();
}

TEST(NewMongoDBTest, RefusesBadSettings) {
  struct Case {
    const char* name;
    config::Mongo settings;
    // Just the start of the message is compared; the wording of the detail behind the prefix is
    // left open, except for the heartbeat case.
    const char* message_start;
  };
  // The address is well formed, which leaves the heartbeat as the sole reason for refusal.
  config::Mongo no_heartbeat = Settings("mongodb://127.0.0.1:1");
  no_heartbeat.HeartbeatInterval = 0;
  const Case cases[] = {
      {"heartbeat 0", no_heartbeat, "创建Mongo客户端错误: HeartbeatInterval must be at least 1 second"},
      {"not a connection string", Settings("http://127.0.0.1:1"), "创建Mongo客户端错误: "},
      {"empty connection string", Settings(""), "创建Mongo客户端错误: "},
  };
  for (const auto& c : cases) {
    auto r = NewMongoDB(c.settings);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.message_start)) << c.name << ": " << r.error().Message();
  }
}

TEST(NewMongoDBTest, ConnectsPingsAndCleansUp) {
  REQUIRE_MONGO_URI();
  config::Mongo s = Settings(uri);
  // A pool size of 0 must be accepted and still give a working client.
  s.PoolSize = 0;
  s.MaxConnIdleTime = 60;
  auto c = NewMongoDB(s);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->component->Ping(Context::Background()));
  c->cleanup();
  // The component is a shared pointer and outlives cleanup, so a late call is possible. It must
  // return an error instead of using the closed connection.
  auto after = c->component->Ping(Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "mongo: client is disconnected");
}

// Gives a test a connected client and an empty database. The process id in the database name keeps
// runs that share a server apart, and dropping it first removes what an earlier process with the
// same id may have left.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MONGO_URI();
    auto c = NewMongoDB(Settings(uri));
    ASSERT_TRUE(c) << c.error().Message();
    // The members are filled before the first assertion on the database, so TearDown can still
    // disconnect when that drop fails. GoogleTest runs TearDown even after a fatal failure in
    // SetUp.
    client_ = c->component;
    cleanup_ = c->cleanup;
    db_ = "client_test_" + std::to_string(::getpid());
    ASSERT_TRUE(client_->DropDatabase(ctx_, db_));
  }
  void TearDown() override {
    // The drop needs an open client and so comes before cleanup. Both checks matter when SetUp
    // ended early, and for the test that closes the client itself and empties both members.
    if (client_) (void)client_->DropDatabase(ctx_, db_);
    if (cleanup_) cleanup_();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Client> client_;
  Cleanup cleanup_;
  std::string db_;
};

TEST_F(ClientTest, InsertFindUpdateDeleteRoundTrip) {
  // Insert: a given text id is kept, a missing one becomes a new object id.
  auto a = client_->InsertOne(ctx_, db_, "t", J(R"({"_id":"a","n":1,"tags":["x","y"],"sub":{"_id":"s1"}})"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->inserted_id, "a");
  auto b = client_->InsertOne(ctx_, db_, "t", J(R"({"n":2,"when":{"$date":"2024-05-01T08:30:00Z"}})"));
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(b->inserted_id.is_string());
  // An object id has 12 bytes, which makes 24 hex digits as text.
  EXPECT_EQ(b->inserted_id.get<std::string>().size(), 24u);

  auto dup = client_->InsertOne(ctx_, db_, "t", J(R"({"_id":"a"})"));
  ASSERT_FALSE(dup);
  // The server's own duplicate key code must survive in the message, so that callers can recognise
  // it.
  EXPECT_NE(dup.error().Message().find("E11000"), std::string::npos) << dup.error().Message();

  auto got = client_->FindByID(ctx_, db_, "t", "a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, J(R"({"_id":"a","n":1.0,"tags":["x","y"],"sub":{"_id":"s1"}})"));
  // Object ids and dates come back as texts; an object id is not found by its text.
  auto by_oid = client_->FindOne(ctx_, db_, "t", json::Value{{"_id", {{"$oid", b->inserted_id}}}});
  ASSERT_TRUE(by_oid) << by_oid.error().Message();
  EXPECT_EQ((*by_oid)["_id"], b->inserted_id);
  EXPECT_EQ((*by_oid)["when"], "2024-05-01T08:30:00.000Z");
  auto by_text = client_->FindByID(ctx_, db_, "t", b->inserted_id.get<std::string>());
  // A text and an object id are different BSON types, so they do not compare equal even when they
  // show the same digits.
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_text.error().Message(), kNoDocuments);
  EXPECT_EQ(by_text.error().code(), errors::Code::kNotFound);

  // Update one with upsert, update many, replace.
  auto up = client_->UpdateOne(ctx_, db_, "t", J(R"({"_id":"a"})"), J(R"({"$set":{"n":5}})"));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->matched_count, 1);
  EXPECT_EQ(up->modified_count, 1);
  auto ins = client_->UpdateOne(ctx_, db_, "t", J(R"({"_id":"c"})"), J(R"({"$set":{"n":7}})"),
                                UpdateOptions{.upsert = true});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->upserted_count, 1);
  EXPECT_EQ(ins->upserted_id, "c");
  auto many = client_->UpdateMany(ctx_, db_, "t", J(R"({"n":{"$gte":5}})"), J(R"({"$inc":{"n":1}})"));
  ASSERT_TRUE(many) << many.error().Message();
  // The filter sees "a" with n 5 and "c" with n 7, but not the document with n 2. After the
  // increment they hold 6 and 8.
  EXPECT_EQ(many->matched_count, 2);
  auto rep = client_->ReplaceOne(ctx_, db_, "t", J(R"({"_id":"c"})"), J(R"({"only":true})"));
  ASSERT_TRUE(rep) << rep.error().Message();
  auto c = client_->FindByID(ctx_, db_, "t", "c");
  ASSERT_TRUE(c);
  // Replacing keeps the id and drops the other fields, so "c" no longer has an n. The find and the
  // count below depend on this.
  EXPECT_EQ(*c, J(R"({"_id":"c","only":true})"));

  // Find with options, count.
  auto found = client_->Find(ctx_, db_, "t", J(R"({"n":{"$exists":true}})"),
                             FindOptions{.projection = J(R"({"n":1})"), .sort = J(R"({"n":-1})"),
                                         .skip = 1, .limit = 1});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  // Two documents still have n: 6 in "a" and 2 in the one with the generated id. Sorted downwards
  // and with one skipped, the 2 is left.
  EXPECT_EQ((*found)[0]["n"], 2.0);
  EXPECT_FALSE((*found)[0].contains("when"));
  auto n = client_->Count(ctx_, db_, "t", J(R"({"n":{"$exists":true}})"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);

  // Delete one, delete many.
  auto d1 = client_->DeleteOne(ctx_, db_, "t", J(R"({"_id":"a"})"));
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->deleted_count, 1);
  auto dn = client_->DeleteMany(ctx_, db_, "t", json::Value::object());
  ASSERT_TRUE(dn);
  // The empty filter matches whatever remains: "c" and the document with the generated id.
  EXPECT_EQ(dn->deleted_count, 2);
  auto none = client_->Count(ctx_, db_, "t", json::Value::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// The driver takes names as C strings: a name holding a NUL byte is refused, never cut down to
// the database or collection before it.
TEST_F(ClientTest, NamesHoldingANulByteAreRefusedNotCut) {
  // The document gives a shortened name something to hit: cut at the NUL, the names below would
  // reach this very database and collection.
  ASSERT_TRUE(client_->InsertOne(ctx_, db_, "t", J(R"({"_id":"a"})")));
  // The NUL is added as a string of length one, since a literal would end at it. The collection
  // name below passes its length for the same reason.
  const std::string db = db_ + std::string(1, '\0') + "x";
  const std::string coll = std::string("t\0x", 3);
  // The failure of each, or nullopt when it went through.
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  // The calls run in the order written, so the reads are tried while the document must still
  // exist, and the two that would destroy data come last.
  const std::optional<Error> outcomes[] = {
      failure(client_->FindByID(ctx_, db, "t", "a")),
      failure(client_->FindByID(ctx_, db_, coll, "a")),
      failure(client_->Count(ctx_, db, "t", json::Value::object())),
      failure(client_->RunCommand(ctx_, db, J(R"({"ping":1})"))),
      failure(client_->DeleteMany(ctx_, db, "t", json::Value::object())),
      failure(client_->DropDatabase(ctx_, db)),
  };
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->code(), errors::Code::kInvalidArgument);
    EXPECT_EQ(outcome->Message(), "a database or collection name holds a NUL byte");
  }
  EXPECT_TRUE(client_->FindByID(ctx_, db_, "t", "a").has_value()) << "the database before the NUL is untouched";
}

TEST_F(ClientTest, ManyDocumentsAggregateAndCommands) {
  json::Value docs = json::Value::array();
  // The group number i % 3 splits 0 to 249 unevenly: 84 values give 0, and 83 each give 1 and 2.
  // The aggregation below expects these counts.
  for (int i = 0; i < 250; ++i) docs.push_back({{"_id", "r" + std::to_string(i)}, {"g", i % 3}, {"v", i}});
  auto ins = client_->InsertMany(ctx_, db_, "rows", docs);
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->inserted_ids.size(), 250u);

  // More than one batch: the cursor is drained with getMore.
  auto all = client_->Find(ctx_, db_, "rows", json::Value::object());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 250u);

  auto groups = client_->Aggregate(
      ctx_, db_, "rows",
      J(R"([{"$group":{"_id":"$g","count":{"$sum":1}}},{"$sort":{"_id":1}}])"));
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(*groups, J(R"([{"_id":0.0,"count":84.0},{"_id":1.0,"count":83.0},{"_id":2.0,"count":83.0}])"));

  // The server refuses an unknown stage, and that must arrive as a failed result, not as an empty
  // list.
  auto bad = client_->Aggregate(ctx_, db_, "rows", J(R"([{"$nonsense":{}}])"));
  EXPECT_FALSE(bad);

  auto reply = client_->RunCommand(ctx_, db_, J(R"({"listCollections":1})"));
  ASSERT_TRUE(reply) << reply.error().Message();
  // SetUp dropped the database, so "rows" is its one collection and stands first in the list.
  EXPECT_EQ((*reply)["cursor"]["firstBatch"][0]["name"], "rows");

  EXPECT_TRUE(client_->DropCollection(ctx_, db_, "rows"));
  EXPECT_TRUE(client_->DropCollection(ctx_, db_, "rows")) << "dropping an absent collection is fine";
  // Counting in a collection that is gone gives 0 and not an error.
  auto gone = client_->Count(ctx_, db_, "rows", json::Value::object());
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0);
}

TEST_F(ClientTest, ContextsAndClose) {
  auto [done, cancel] = ctx_.WithCancel();
  // Cancelled before the call, so the message must come from the context and not from the server
  // or the driver.
  cancel();
  auto r = client_->FindByID(done, db_, "t", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");

  // A timeout of zero has run out by the time it is used, which tests the deadline without
  // waiting.
  auto [expired, cancel2] = ctx_.WithTimeout(0ms);
  auto r2 = client_->Count(expired, db_, "t", json::Value::object());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "context deadline exceeded");
  cancel2();

  auto [live, cancel3] = ctx_.WithTimeout(5s);
  // The counterpart to the two failures above: a context with a deadline still ahead lets the call
  // through.
  EXPECT_TRUE(client_->Count(live, db_, "t", json::Value::object()));
  cancel3();

  auto bad = client_->InsertOne(ctx_, db_, "t", J("[1]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), errors::Code::kInvalidArgument);

  ASSERT_TRUE(client_->Close());
  // A second Close is reported as an error, not silently accepted.
  auto closed = client_->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "mongo: client is disconnected");
  // With both members empty, TearDown neither drops through the closed client nor closes it again.
  // Nothing is left behind, because the one insert of this test was refused.
  client_.reset();
  cleanup_ = nullptr;
}

// Connections opened by the server since it started, as it reports them.
int64_t ConnectionsCreated(Client& c) {
  // The figure covers the whole server, so other clients connecting at the same time would raise
  // it too. The question travels over the client under test and may itself open a connection.
  auto reply = c.RunCommand(Context::Background(), "admin", json::Value{{"serverStatus", 1}});
  EXPECT_TRUE(reply) << reply.error().Message();
  // Numbers come back as doubles, hence the cast. A failed reply gives -1 after the failure has
  // been recorded.
  return reply ? static_cast<int64_t>((*reply)["connections"]["totalCreated"].get<double>()) : -1;
}

TEST(IdleConnectionsTest, IdleConnectionsAreClosedAndReopenedOnDemand) {
  REQUIRE_MONGO_URI();
  // An idle limit of 0 means no limit. A limit of one second passes well within the pause of 2.5
  // seconds.
  for (int idle : {0, 1}) {
    auto c = NewClient(Options{.uri = uri, .maxConnIdle = std::chrono::seconds(idle)});
    ASSERT_TRUE(c) << c.error().Message();
    const int64_t before = ConnectionsCreated(**c);
    std::this_thread::sleep_for(2500ms);
    // This query needs a connection itself. If the pooled one was closed in the meantime, the new
    // one is already included in the number returned.
    const int64_t after = ConnectionsCreated(**c);
    if (idle == 0)
      EXPECT_EQ(after, before) << "without an idle limit the pooled connection is reused";
    else
      EXPECT_GT(after, before) << "an idle pooled connection must be closed and a new one opened";
    ASSERT_TRUE((*c)->Close());
  }
}

TEST(PoolSizeTest, SettingWinsOverTheConnectionString) {
  REQUIRE_MONGO_URI();
  // The connection string allows 10 connections; the setting allows one, which all threads share.
  config::Mongo s = Settings(uri + "&maxPoolSize=10");
  // The address from the environment must already carry a query part, because the pool option is
  // appended to it with "&".
  s.PoolSize = 1;
  auto c = NewMongoDB(s);
  ASSERT_TRUE(c) << c.error().Message();
  Client& client = *c->component;
  // Asking first also opens the client's one connection, so the 120 counts from the threads must
  // leave the number unchanged.
  const int64_t before = ConnectionsCreated(client);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The threads borrow client and failures by reference, so they have to be joined before either
    // goes away. Failures are counted here and asserted once in the main thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        if (!client.Count(Context::Background(), "admin", "none", json::Value::object())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ConnectionsCreated(client), before) << "a pool of one must not open more connections";
  c->cleanup();
}

TEST(TestServerTest, SeedsFromExtendedJSONAndResets) {
  const std::string script = Env("ROWLARK_MONGO_SERVER_SCRIPT");
  ASSERT_FALSE(script.empty()) << "ROWLARK_MONGO_SERVER_SCRIPT" << kStartServersHint;
  const std::string seed = ::testing::TempDir() + "mongo_seed_" + std::to_string(::getpid()) + ".json";
  // The stream is a temporary that closes at the end of this statement, so the seed is fully
  // written before the server starts. Its levels are database, collection and list of documents.
  std::ofstream(seed) << R"({"p1": {"table": [
      {"_id": "t1", "name": "巡检"},
      {"_id": {"$oid": "65a1b2c3d4e5f60718293a4c"}, "at": {"$date": "2024-05-01T08:30:00Z"}}]}})";
  const std::string ready = "mongo-server listening on 127.0.0.1:";
  Process server("/usr/bin/env", {"node", script, "--port", "0", "--seed", seed});
  ASSERT_TRUE(server.WaitForOutput(ready, 10s, false)) << server.Stderr();
  const std::string port = server.Stdout().substr(server.Stdout().find(ready) + ready.size());

  auto c = NewMongoDB(Settings("mongodb://127.0.0.1:" + std::to_string(std::stoi(port)) +
                               "/?serverSelectionTimeoutMS=5000"));
  ASSERT_TRUE(c) << c.error().Message();
  Client& client = *c->component;
  const Context ctx = Context::Background();
  auto t1 = client.FindByID(ctx, "p1", "table", "t1");
  ASSERT_TRUE(t1) << t1.error().Message();
  EXPECT_EQ(*t1, J(R"({"_id":"t1","name":"巡检"})"));
  auto oid = client.FindOne(ctx, "p1", "table", J(R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4c"}})"));
  ASSERT_TRUE(oid) << oid.error().Message();
  EXPECT_EQ((*oid)["at"], "2024-05-01T08:30:00.000Z");

  ASSERT_TRUE(client.InsertOne(ctx, "p1", "table", J(R"({"_id":"extra"})")));
  ASSERT_TRUE(client.DeleteOne(ctx, "p1", "table", J(R"({"_id":"t1"})")));
  // After the reset the data must equal the seed again: the deleted "t1" is back and the added
  // "extra" is gone.
  ASSERT_TRUE(client.RunCommand(ctx, "admin", J(R"({"reset":1})")));
  EXPECT_TRUE(client.FindByID(ctx, "p1", "table", "t1"));
  auto extra = client.FindByID(ctx, "p1", "table", "extra");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), kNoDocuments);
  c->cleanup();
  std::remove(seed.c_str());
}

}  // namespace
}  // namespace rowlark::service::stores::mongodb

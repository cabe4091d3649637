// NewRedisDB's choices and start-up errors, passwords, and a server that dies and comes back.
#include <gtest/gtest.h>

#include "service/stores/redisdb/client.h"
#include "service/stores/redisdb/redis_client.h"
#include "service/stores/redisdb/support.h"

namespace rowlark::service::stores::redisdb {
namespace {

using errors::Code;
using testing::Env;
using testing::UniqueKey;

// Ends in a space and is counted in bytes, as the Chinese text takes several bytes a character.
// StartUpFailures cuts off exactly kPingError.size() bytes to reach the cause.
constexpr std::string_view kPingError = "Redis客户端Ping错误: ";

// The port is picked but nothing listens on it, so a dial is refused at once instead of timing
// out. That holds as long as no other process takes the port in between.
std::string ClosedAddr() { return fmt::format("127.0.0.1:{}", testing::FreePort()); }

config::Redis Settings(std::string type, std::vector<std::string> addrs,
                       std::string password = "") {
  // Fields other than these three keep their defaults, so a case differs from a default config
  // just in what it names.
  config::Redis s;
  s.Type = std::move(type);
  s.Addrs = std::move(addrs);
  s.Password = std::move(password);
  return s;
}

TEST(NewRedisDBTest, StartUpFailures) {
  const std::string single = Env("ROWLARK_REDIS_ADDR"), auth = Env("ROWLARK_REDIS_AUTH_ADDR");
  const std::string closed = ClosedAddr();
  struct Case {
    std::string name;
    config::Redis settings;
    std::string message;  // after the prefix; a leading part is enough
  };
  // "First address only" puts a closed port before a live server and still expects the dial error,
  // so the second address is no fallback. The cluster seed case stops at the colon and leaves the
  // reason for the failed dial open. The plain server case gets past the dial and fails on the
  // server's own answer.
  const std::vector<Case> cases = {
      {"closed port", Settings("", {closed}), "dial tcp " + closed + ": Connection refused"},
      {"closed cluster seed", Settings("CLUSTER", {closed}), "dial tcp " + closed + ":"},
      {"no address", Settings("", {}), "redis: no address configured"},
      {"addrs absent", config::Redis{}, "redis: no address configured"},
      {"first address only", Settings("", {closed, single}), "dial tcp " + closed},
      {"cluster mode on a plain server", Settings("cluster", {single}),
       "ERR This instance has cluster support disabled"},
      {"password missing", Settings("", {auth}), "NOAUTH"},
      {"wrong password", Settings("", {auth}, "not-it"), "WRONGPASS"},
  };
  for (const Case& c : cases) {
    auto built = NewRedisDB(c.settings);
    ASSERT_FALSE(built.has_value()) << c.name;
    const std::string& msg = built.error().Message();
    EXPECT_TRUE(msg.starts_with(kPingError)) << c.name << ": " << msg;
    // Comparing the start is enough for server errors such as NOAUTH, whose wording after the code
    // word may differ between servers.
    EXPECT_TRUE(msg.substr(kPingError.size()).starts_with(c.message)) << c.name << ": " << msg;
  }
}

TEST(NewRedisDBTest, ChoosesTheClientFromTheType) {
  const std::string single = Env("ROWLARK_REDIS_ADDR"), auth = Env("ROWLARK_REDIS_AUTH_ADDR");
  // The mixed case entry below takes seeds[1], so the variable must list at least two addresses.
  // With "a:1,b:2" it starts from b:2 alone.
  const auto seeds = testing::SplitComma(Env("ROWLARK_REDIS_CLUSTER_ADDRS"));
  struct Case {
    std::string name;
    config::Redis settings;
    bool cluster;
  };
  // The closed second address does no harm in single mode, the counterpart of the failing case
  // above where it comes first. "CLUSTER" and "Cluster" must both select the cluster client, so
  // the type is matched without regard to case.
  const std::vector<Case> cases = {
      {"empty type, two addresses", Settings("", {single, ClosedAddr()}), false},
      {"password", Settings("", {auth}, Env("ROWLARK_REDIS_PASSWORD")), false},
      {"upper case", Settings("CLUSTER", seeds), true},
      {"mixed case, one seed", Settings("Cluster", {seeds[1]}), true},
  };
  for (const Case& c : cases) {
    auto built = NewRedisDB(c.settings);
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().Message();
    std::shared_ptr<Client> client = built->component;
    // Both kinds come back as a Client pointer. The cast yields null unless the object really is a
    // cluster client, so the comparison checks both directions.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(client.get()) != nullptr, c.cluster) << c.name;
    const std::string key = UniqueKey("type");
    EXPECT_EQ(client->Set(Context::Background(), key, "v", Expiry(0)).value(), "OK") << c.name;
    // The count is exactly 1 because the key is unique to this run and was set just before. It
    // also leaves the shared server without the key.
    EXPECT_EQ(client->Del(Context::Background(), {key}).value(), 1) << c.name;
    built->cleanup();
    // The object outlives its cleanup, and a later command must come back as an error. Commands
    // that need the server therefore have to run before cleanup.
    EXPECT_EQ(client->Get(Context::Background(), key).error().Message(), "redis: client is closed");
  }
}

TEST(ReconnectTest, ServerKilledAndRestarted) {
  // The port is fixed for the server's whole life, so a restart comes up on the address the client
  // already holds.
  testing::OwnServer server(testing::FreePort());
  ASSERT_TRUE(server.Start());
  auto built = NewRedisDB(Settings("", {server.addr()}));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto client = built->component;
  const Context ctx = Context::Background();
  ASSERT_TRUE(client->Set(ctx, "k", "before", Expiry(0)).has_value());

  // Killed and back before the next command: the pooled connection is dead, the command is not.
  server.Kill();
  // Start returns once a dial succeeds, so the next command meets a listening server and the
  // outcome does not depend on how fast it boots.
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(IsNil(client->Get(ctx, "k").error()));  // nothing persisted, but it answered
  ASSERT_TRUE(client->Set(ctx, "k", "after", Expiry(0)).has_value());

  // While it is down a command fails as unavailable, and the first one after its return works.
  server.Kill();
  // Kill waits for the process to end, so by now the port is closed and the command cannot reach
  // the old server.
  auto down = client->Get(ctx, "k");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code(), Code::kUnavailable) << down.error().Message();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(client->Set(ctx, "k", "again", Expiry(0)).value(), "OK");
  EXPECT_EQ(client->Get(ctx, "k").value(), "again");
  built->cleanup();
}

TEST(ReconnectTest, DeadlineCutsASlowCommandAndTheConnectionIsReplaced) {
  testing::OwnServer server(testing::FreePort());
  ASSERT_TRUE(server.Start());
  ConnOptions one;
  // With a single pooled connection the next command would have to reuse the one that timed out,
  // which is what the end of this test looks at.
  one.poolSize = 1;
  RedisClient client(server.addr(), one);
  const Context bg = Context::Background();
  // Opens the connection before the stall, so the slow command below spends its deadline waiting
  // for a reply and not for a dial.
  ASSERT_TRUE(client.Set(bg, "k", "v", Expiry(0)).has_value());

  // The server stalls for a second; the command gives up when its context ends.
  std::thread staller([&] { (void)testing::Admin(server.addr(), {"DEBUG", "SLEEP", "1"}); });
  // Gives DEBUG SLEEP time to reach the server first. Without the pause the Get could be answered
  // before the stall begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The deadline falls about 300 ms after the stall was requested, well before the full second is
  // over, so the reply cannot arrive in time.
  auto [ctx, cancel] = bg.WithTimeout(std::chrono::milliseconds(200));
  auto slow = client.Get(ctx, "k");
  cancel();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Message(), "context deadline exceeded");
  // The admin command returns when the sleep is over, so from here on the server answers again and
  // the following commands measure the client alone.
  staller.join();
  // The late reply of the abandoned command must not be read as the answer to the next one.
  ASSERT_TRUE(client.Set(bg, "k2", "v2", Expiry(0)).has_value());
  EXPECT_EQ(client.Get(bg, "k2").value(), "v2");
  // The first value is still there: the server was stalled, not restarted, and the abandoned Get
  // changed nothing.
  EXPECT_EQ(client.Get(bg, "k").value(), "v");
}

}  // namespace
}  // namespace rowlark::service::stores::redisdb

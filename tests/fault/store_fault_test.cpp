// The built binary against faults of the stores it reads: a Redis Cluster that loses a master under
// load and one that keeps a slot migrating during a cache write (a private 3+3 cluster, so that no
// other test sees the failover), a malformed access-token entry, and a job whose variables are far
// longer than a log line may be. Each scenario checks what every job ends as and what the service
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "gateway_double.h"
#include "service/stores/redisdb/client.h"
#include "service/stores/redisdb/support.h"
#include "service/stores/redisdb/wire.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
#include "support/env/token.h"
#include "support/http/http_double.h"
#include "support/process/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rowlark::testing::FreePort;
using rowlark::testing::Process;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
using rowlark::testing::gateway::JobState;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;
namespace http = rowlark::support::http;
namespace redisdb = rowlark::service::stores::redisdb;
using redisdb::Reply;
using redisdb::testing::Admin;

constexpr auto kJobDeadline = 10000ms;
constexpr auto kRetryBackOff = 500ms;
constexpr int kRetries = 3;

std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name); }

std::string Token(const std::string& access) {
  return R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + access + "\"}";
}

// Three masters and a replica of each, all on loopback, nothing persisted. A node whose master
// stays unreachable for one second is replaced by its replica.
class RedisCluster {
 public:
  explicit RedisCluster(const fs::path& dir) {
    const std::string bin = Env("ROWLARK_REDIS_SERVER_BIN");
    std::vector<std::string> create{"--cluster", "create"};
    // A port just released can be handed out again: twelve distinct ones, or a node cannot bind.
    std::set<int> taken;
    auto fresh = [&] {
      int port = FreePort();
      while (!taken.insert(port).second) port = FreePort();
      return port;
    };
    for (int i = 0; i < 6; ++i) {
      const int port = fresh(), bus = fresh();
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      nodes_[addr] = std::make_unique<Process>(
          bin, std::vector<std::string>{
                   "--bind", "127.0.0.1", "--port", std::to_string(port), "--cluster-enabled",
                   "yes", "--cluster-port", std::to_string(bus), "--cluster-config-file",
                   (dir / ("nodes-" + std::to_string(port) + ".conf")).string(),
                   "--cluster-node-timeout", "1000", "--save", "", "--appendonly", "no", "--dir",
                   dir.string(), "--maxmemory", "64mb", "--loglevel", "warning"});
      create.push_back(addr);
    }
    for (const auto& [addr, _] : nodes_) {
      if (!WaitFor([&] { return Ping(addr); }, 10s)) ADD_FAILURE() << "no redis-server on " << addr;
    }
    create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
    Process cli(fs::path(bin).parent_path() / "redis-cli", create);
    if (cli.Wait(60s) != 0) ADD_FAILURE() << "cluster create failed: " << cli.Stdout() << cli.Stderr();
    const bool ready = WaitFor(
        [&] {
          for (const auto& [addr, _] : nodes_) {
            if (Admin(addr, {"CLUSTER", "INFO"}).text.find("cluster_state:ok") == std::string::npos)
              return false;
            const std::string repl = Admin(addr, {"INFO", "replication"}).text;
            if (repl.find("role:slave") != std::string::npos &&
                repl.find("master_link_status:up") == std::string::npos)
              return false;
          }
          return true;
        },
        30s);
    if (!ready) ADD_FAILURE() << "the cluster did not become ready";
  }

  std::vector<std::string> Addrs() const {
    std::vector<std::string> out;
    for (const auto& [addr, _] : nodes_) out.push_back(addr);
    return out;
  }

  // The master of `key`'s slot as a live node sees it.
  std::string MasterOf(const std::string& key) const {
    for (const auto& [addr, process] : nodes_) {
      if (!process) continue;
      auto ranges = redisdb::ParseClusterSlots(Admin(addr, {"CLUSTER", "SLOTS"}), "127.0.0.1");
      if (!ranges) continue;
      for (const auto& r : *ranges) {
        if (redisdb::KeySlot(key) >= r.first && redisdb::KeySlot(key) <= r.last) return r.addr;
      }
    }
    return "";
  }
  std::vector<std::string> Masters() const {
    std::vector<std::string> out;
    for (const auto& [addr, process] : nodes_) {
      if (process && Admin(addr, {"INFO", "replication"}).text.find("role:master") != std::string::npos)
        out.push_back(addr);
    }
    return out;
  }

  void Kill(const std::string& addr) {
    nodes_[addr]->Signal(SIGKILL);
    (void)nodes_[addr]->Wait(5s);
    nodes_[addr].reset();
  }

  static bool WaitFor(const std::function<bool()>& done, Clock::duration within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

 private:
  static bool Ping(const std::string& addr) {
    auto conn = redisdb::Conn::Dial(rowlark::service::Context::Background(), addr, {});
    return conn.has_value();
  }

  std::map<std::string, std::unique_ptr<Process>> nodes_;
};

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rest_.SetHandler([](const http::RecordedRequest&) -> http::Reply {
      return {200, R"([{"id":"r1"}])"};
    });
    ASSERT_TRUE(gateway_.Start().has_value());
  }

  void TearDown() override {
    StopService();
    gateway_.Stop();
  }

  // `redis`: the YAML of the Redis section.
  void StartService(const std::string& redis, int64_t level = 3, const std::string& log = "") {
    std::ostringstream c;
    c << "RunMode: test\n"
      << "Log: {Level: " << level << ", Output: stderr" << log << "}\n"
      << "Mongo: {Addr: '" << Env("ROWLARK_MONGO_URI") << "', HeartbeatInterval: 1}\n"
      << "Redis: " << redis << "\n"
      << "MQTT: {Host: '" << Env("ROWLARK_MQTT_HOST") << "', Port: " << Env("ROWLARK_MQTT_PORT")
      << "}\n"
      << "API: {Host: '" << rest_.Host() << "', Timeout: 30}\n"
      << "Zeebe: {GatewayAddress: '" << gateway_.Address()
      << "', UsePlaintextConnection: true, JobDeadline: " << kJobDeadline.count()
      << ", RetryBackOff: " << kRetryBackOff.count() << "}\n";
    service_ = std::make_unique<Process>(
        Process::BinaryPath("rowlark"),
        std::vector<std::string>{"-c", dir_.Write("config.yaml", c.str())});
    // Serving once it asks the gateway for jobs; a start-up failure shows here, not as timeouts.
    if (!RedisCluster::WaitFor([&] { return !gateway_.Activations().empty(); }, 20s))
      ADD_FAILURE() << "rowlark did not start: " << service_->Stderr();
  }

  void StopService() {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(30s), 0);
    if (HasFailure()) {
      const std::string err = service_->Stderr();
      std::cerr << "rowlark's standard error (end):\n"
                << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
    }
  }

  int64_t AddJob(const std::string& project, const std::string& table,
                 const std::string& extra = "") {
    JobSpec job;
    job.customHeaders = *json::Marshal(json::Value{
        {"config", *json::Marshal(json::Value{{"table", {{"id", table}, {"name", table}}}})}});
    job.variables = R"({"#project":")" + project + "\"" + extra + "}";
    job.retries = kRetries;
    job.elementId = "find";
    job.bpmnProcessId = "store-" + table;
    return gateway_.AddJob(job);
  }

  // Waits until every job is completed or has run out of retries.
  void WaitForEnd(const std::vector<int64_t>& keys, Clock::duration within) {
    RedisCluster::WaitFor(
        [&] {
          for (int64_t key : keys) {
            auto s = gateway_.State(key);
            if (s != JobState::kCompleted && s != JobState::kIncident) return false;
          }
          return true;
        },
        within);
  }

  // Every line the service wrote, standard output and standard error.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& text : {service_->Stdout(), service_->Stderr()}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  rowlark::testing::TempDir dir_{"rowlark-store-fault-"};
  GatewayDouble gateway_;
  http::HttpDouble rest_;
  std::unique_ptr<Process> service_;
};

std::string ClusterSection(const RedisCluster& cluster) {
  std::string addrs;
  for (const auto& a : cluster.Addrs()) addrs += (addrs.empty() ? "'" : ", '") + a + "'";
  return "{Type: cluster, Addrs: [" + addrs + "]}";
}

std::shared_ptr<redisdb::Client> ClusterClient(const RedisCluster& cluster) {
  rowlark::service::config::Redis settings;
  settings.Type = "cluster";
  settings.Addrs = cluster.Addrs();
  auto redis = redisdb::NewRedisDB(settings);
  if (!redis) {
    ADD_FAILURE() << redis.error().Message();
    return nullptr;
  }
  return redis->component;
}

// The master that holds the tokens dies while jobs run; every job reads a token of its own
// project, so every job meets the failover. The cluster is down until the replica takes over;
// the jobs wait for it within their deadline, or are failed as transient and come back after the
// back-off. None may use up its retries.
TEST_F(StoreFaultTest, ClusterMasterKilledUnderLoad) {
  RedisCluster cluster(dir_.path());
  auto redis = ClusterClient(cluster);
  ASSERT_TRUE(redis);
  const int kJobs = 120;
  const auto ctx = rowlark::service::Context::Background();
  redisdb::FieldValues tokens;
  for (int i = 0; i < kJobs; ++i) tokens.push_back({"fp-" + std::to_string(i), Token("t")});
  ASSERT_TRUE(redis->HSet(ctx, "authToken", tokens).has_value());
  const std::string victim = cluster.MasterOf("authToken");
  ASSERT_FALSE(victim.empty());

  StartService(ClusterSection(cluster));
  std::vector<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) {
    keys.push_back(AddJob("fp-" + std::to_string(i), "w" + std::to_string(i)));
    if (i == kJobs / 4) cluster.Kill(victim);
    std::this_thread::sleep_for(25ms);
  }
  WaitForEnd(keys, 60s);

  int incidents = 0, completed = 0, failures = 0;
  std::map<std::string, int> messages;
  for (const auto& a : gateway_.Answers()) {
    if (a.rpc != "FailJob" || a.status != grpc::StatusCode::OK) continue;
    ++failures;
    ++messages[a.errorMessage.substr(0, 80)];
    EXPECT_EQ(a.retryBackOff, kRetryBackOff.count()) << "not taken as transient: " << a.errorMessage;
  }
  for (int64_t key : keys) {
    incidents += gateway_.State(key) == JobState::kIncident;
    completed += gateway_.State(key) == JobState::kCompleted;
  }
  std::cout << "master killed under load: " << completed << " of " << kJobs << " completed, "
            << failures << " failed attempts, " << incidents << " incidents\n";
  for (const auto& [m, n] : messages) std::cout << "  " << n << " x " << m << "\n";
  EXPECT_EQ(incidents, 0);
  EXPECT_EQ(completed, kJobs);
  EXPECT_NE(cluster.MasterOf("authToken"), victim) << "no failover happened";
}

// The slot of a worksheet's cache entry is being migrated for far longer than a few retries:
// the cache write (MULTI/EXEC) follows the keys to the importing node instead of failing the job.
TEST_F(StoreFaultTest, CacheWriteDuringALongMigration) {
  RedisCluster cluster(dir_.path());
  auto redis = ClusterClient(cluster);
  ASSERT_TRUE(redis);
  const auto ctx = rowlark::service::Context::Background();
  ASSERT_TRUE(redis->HSet(ctx, "authToken", {{"mp", Token("t")}}).has_value());

  const std::string table = "migrating";
  const std::string record_key = "mp/table";  // the project's cached worksheet definitions
  const std::string slot = std::to_string(redisdb::KeySlot(record_key));
  const std::string source = cluster.MasterOf(record_key);
  std::string target;
  for (const auto& m : cluster.Masters()) {
    if (m != source) target = m;
  }
  ASSERT_FALSE(target.empty());
  const std::string source_id = Admin(source, {"CLUSTER", "MYID"}).text;
  const std::string target_id = Admin(target, {"CLUSTER", "MYID"}).text;
  ASSERT_EQ(Admin(target, {"CLUSTER", "SETSLOT", slot, "IMPORTING", source_id}), Reply::Status("OK"));
  ASSERT_EQ(Admin(source, {"CLUSTER", "SETSLOT", slot, "MIGRATING", target_id}), Reply::Status("OK"));

  StartService(ClusterSection(cluster));
  const auto started = Clock::now();
  std::vector<int64_t> keys{AddJob("mp", table)};
  WaitForEnd(keys, 30s);
  const auto took = Clock::now() - started;
  // The migration ends: the slot, and the entry written during it, belong to the target.
  for (const auto& m : cluster.Masters()) {
    EXPECT_EQ(Admin(m, {"CLUSTER", "SETSLOT", slot, "NODE", target_id}), Reply::Status("OK"));
  }
  EXPECT_EQ(gateway_.State(keys[0]), JobState::kCompleted);
  for (const auto& a : gateway_.Answers()) {
    EXPECT_EQ(a.rpc, "CompleteJob") << a.errorMessage;
  }
  EXPECT_EQ(Admin(target, {"HEXISTS", record_key, table}), Reply::Integer(1));
  std::cout << "cache write during a migration: answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// A malformed token entry fails the job without the token's text in the failure message, and the
// text shows in no line the service writes, whatever the level. Malformed in the ways that make
// a JSON reader quote what it read.
TEST_F(StoreFaultTest, MalformedTokenEntryIsQuotedNowhere) {
  const std::string secret = "A1b2C3d4-leak-canary-E5f6G7h8";
  const std::string entries[] = {
      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + secret,
      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + secret + R"(\x"})",
      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + secret + "\n\"}",
      R"({"tokenType":"Bearer","expiresAt":1e999,"accessToken":")" + secret + "\"}",
  };
  const std::string addr = Env("ROWLARK_REDIS_ADDR");
  rowlark::service::config::Redis settings;
  settings.Addrs = std::vector<std::string>{addr};
  auto redis = redisdb::NewRedisDB(settings);
  ASSERT_TRUE(redis.has_value());
  const auto ctx = rowlark::service::Context::Background();
  redisdb::FieldValues stored;
  std::vector<std::string> projects;
  for (size_t i = 0; i < std::size(entries); ++i) {
    projects.push_back("bad-token-" + std::to_string(getpid()) + "-" + std::to_string(i));
    stored.push_back({projects.back(), entries[i]});
  }
  ASSERT_TRUE(redis->component->HSet(ctx, "authToken", stored).has_value());

  StartService("{Addrs: '" + addr + "'}", /*level=*/6);
  std::vector<int64_t> keys;
  for (const auto& p : projects) keys.push_back(AddJob(p, "tok"));
  WaitForEnd(keys, 30s);
  (void)redis->component->HDel(ctx, "authToken", projects);
  redis->cleanup();

  int failed = 0;
  for (const auto& a : gateway_.Answers()) {
    if (a.rpc != "FailJob") continue;
    ++failed;
    EXPECT_THAT(a.errorMessage, ::testing::HasSubstr("token解析错误: "));
    EXPECT_EQ(a.errorMessage.find("leak-canary"), std::string::npos) << a.errorMessage;
  }
  EXPECT_EQ(failed, static_cast<int>(std::size(entries)) * kRetries);
  StopService();
  int leaks = 0;
  for (const std::string& line : Lines()) leaks += line.find("leak-canary") != std::string::npos;
  EXPECT_EQ(leaks, 0);
  std::cout << "malformed token entries: " << leaks << " log lines quote the token\n";
  service_.reset();
}

// One job with 300 KB of variables: the per-job line on the plain logger and the debug lines carry
// them; every line the service writes stays within Log.MaxLineBytes.
TEST_F(StoreFaultTest, EveryLineStaysWithinTheCap) {
  const std::string addr = Env("ROWLARK_REDIS_ADDR");
  ASSERT_TRUE(rowlark::testing::StoreToken(addr, "cap"));
  constexpr size_t kCap = 16384;
  StartService("{Addrs: '" + addr + "'}", /*level=*/6, ", MaxLineBytes: " + std::to_string(kCap));
  const std::string big(300 * 1024, 'v');
  std::vector<int64_t> keys{AddJob("cap", "cap", R"(,"big":")" + big + "\"")};
  WaitForEnd(keys, 30s);
  EXPECT_EQ(gateway_.State(keys[0]), JobState::kCompleted);
  StopService();
  size_t longest = 0, cut = 0;
  for (const std::string& line : Lines()) {
    longest = std::max(longest, line.size() + 1);
    cut += line.find("... (truncated, ") != std::string::npos;
  }
  std::cout << "300 KB variables: longest line " << longest << " bytes, " << cut << " lines cut\n";
  EXPECT_LE(longest, kCap);
  EXPECT_GE(cut, 2u) << "the job line and the variables' debug line";
  bool job_line = false;
  for (const std::string& line : Lines()) {
    if (line.find(" job: {Key:") != std::string::npos) {
      job_line = true;
      EXPECT_THAT(line, ::testing::HasSubstr("... (truncated, "));
      EXPECT_THAT(line, ::testing::EndsWith(" TenantId:} ")) << "the line keeps its form";
    }
  }
  EXPECT_TRUE(job_line);
  service_.reset();
}

}  // namespace

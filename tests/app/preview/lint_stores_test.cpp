// rowlark-preview lint with the worksheet definitions read through the configured stores (the
// Redis cache backed by MongoDB), as the worker reads them: the same findings as with the
// definitions as files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app/injector.h"
#include "service/config/config.h"
#include "service/util/json/json.h"
#include "support/env/env.h"
#include "support/env/temp_dir.h"
#include "support/process/process.h"

namespace {

using rowlark::service::Context;
using rowlark::testing::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = rowlark::service::json;

// Without ROWLARK_SOURCE_DIR the test has to be started from the source root, since the path is
// then taken from the working directory.
fs::path Models() {
  const char* dir = std::getenv("ROWLARK_SOURCE_DIR");
  return (dir != nullptr ? fs::path(dir) : fs::current_path()) / "tests/app/preview/models";
}

// Reduces a report to (severity, task, path) and drops notes, so two runs can be compared without
// their reasons, which may word the source of a definition differently. Reads the first file
// alone, as a run here is given one model.
std::set<std::tuple<std::string, std::string, std::string>> Keys(const json::Value& report) {
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const auto& f : report["files"][0]["findings"]) {
    if (f["severity"] != "note") keys.emplace(f["severity"], f["task"], f["path"]);
  }
  return keys;
}

// The fixed clock and zone make both runs resolve time phrases alike. An unfinished wait leaves -1
// in *status; output that is not JSON marks the test failed and gives back a null value.
json::Value Lint(std::vector<std::string> args, int* status) {
  std::vector<std::string> all = {"lint", "--now", "2024-03-13 14:25:36", "--tz", "Asia/Shanghai", "--format", "json"};
  all.insert(all.end(), args.begin(), args.end());
  Process p(Process::BinaryPath("rowlark-preview"), all);
  *status = p.Wait(120s).value_or(-1);
  auto parsed = json::Unmarshal(p.Stdout());
  EXPECT_TRUE(parsed.has_value()) << p.Stdout() << p.Stderr();
  return parsed.value_or(json::Value());
}

TEST(LintStoresTest, DefinitionsFromTheStoresGiveTheSameFindingsAsFiles) {
  const std::string mongoUri = rowlark::testing::RequiredEnv("ROWLARK_MONGO_URI", "mongo");
  const std::string redisAddr = rowlark::testing::RequiredEnv("ROWLARK_REDIS_ADDR", "redis");
  ASSERT_FALSE(mongoUri.empty() || redisAddr.empty());
  // The process id keeps parallel runs apart: this name is the MongoDB database dropped at the end
  // and the prefix of the Redis keys deleted there.
  const std::string project = "lint" + std::to_string(::getpid());

  rowlark::service::config::Config c;
  c.Mongo.Addr = mongoUri;
  c.Mongo.HeartbeatInterval = 10;
  c.Redis.Addrs = std::vector<std::string>{redisAddr};
  auto mongo = rowlark::app::InitMongoDB(c.Mongo);
  ASSERT_TRUE(mongo.has_value()) << mongo.error().Message();
  auto redis = rowlark::app::InitRedisDB(c.Redis);
  ASSERT_TRUE(redis.has_value()) << redis.error().Message();
  std::ifstream in(Models() / "worksheets/orders.json");
  std::stringstream text;
  text << in.rdbuf();
  // Goes straight into MongoDB, so the first read has to pass through the cache to the database.
  // No "invoices" is stored, which the check on the reason below relies on.
  auto inserted = mongo->component->InsertOne(Context::Background(), project, "table", *json::Unmarshal(text.str()));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();

  rowlark::testing::TempDir dir("rowlark-lint-stores-");
  // Points the child process at the same two stores this process has just filled.
  const std::string config = dir.Write("config.yaml", "Mongo:\n  Addr: \"" + mongoUri + "\"\n  HeartbeatInterval: 10\n"
                                                      "Redis:\n  Addrs: \"" + redisAddr + "\"\n");
  const std::string model = (Models() / "orders.bpmn").string();
  int from_files = -1, from_stores = -1;
  const json::Value files = Lint({"--worksheets", (Models() / "worksheets").string(), model}, &from_files);
  const json::Value stores = Lint({"-c", config, "--project", project, model}, &from_stores);
  EXPECT_EQ(from_stores, from_files);
  EXPECT_EQ(Keys(stores), Keys(files));
  // Keys() leaves reasons out, so the one that must name the project is looked for separately.
  bool named = false;
  for (const auto& f : stores["files"][0]["findings"]) {
    if (f["task"] == "missingWorksheet" && f["path"] == "table.id") {
      named = f["reason"].get<std::string>().find("no worksheet \"invoices\" in project \"" + project + "\"") !=
              std::string::npos;
    }
  }
  EXPECT_TRUE(named);

  (void)redis->component->Del(Context::Background(), {project + "/table", project + "/table/lock"});
  (void)mongo->component->DropDatabase(Context::Background(), project);
  // The cleanups may be unset, and they come last because the deletions above still use both
  // components.
  if (redis->cleanup) redis->cleanup();
  if (mongo->cleanup) mongo->cleanup();
}

}  // namespace

/*
 * Loads complete service configurations from temporary files and checks both the resulting struct
 * and its printable JSON form. The fixture writes a text under a name whose extension matches its
 * syntax, Load turns the path into a Config, and ToPrintableJSON renders that with secrets masked.
 * One test compares three spellings of the same settings; the other leaves most sections out and
 * looks at what the untouched fields hold and print.
 */
#include "service/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/env/temp_dir.h"

namespace cfg = rowlark::service::config;
namespace fs = std::filesystem;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
  // A failed load is recorded with EXPECT because ASSERT would need a void function. The caller
  // then continues with a default Config, so expectations after the first failure may fail as
  // well.
  cfg::Config MustLoadOk(const std::string& path) {
    auto c = cfg::Load(path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : cfg::Config{};
  }
  rowlark::testing::TempDir dir_{"rowlark-config-"};
};

TEST_F(ConfigTest, EquivalentFilesPrintIdentically) {
  const std::string json = R"({
    "RunMode": "debug", "PrintConfig": true,
    "Log": {"Level": 5, "Format": "json", "Output": "file", "OutputFile": "/tmp/x.log", "HookLevels": ["a", "b"]},
    "Mongo": {"Addr": "mongodb://u:p@h:27017/db", "PoolSize": 20, "HeartbeatInterval": 10, "MaxConnIdleTime": 30},
    "Influx": {"Timeout": 7, "Password": "influx"},
    "Redis": {"Type": "cluster", "Addrs": ["127.0.0.1:7000", "127.0.0.1:7001"], "Password": "r", "PoolSize": 8},
    "MQTT": {"Host": "127.0.0.1", "Port": 1883, "Username": "u", "Password": "m"},
    "JWTAuth": {"SigningKey": "k", "Enable": true},
    "API": {"Schema": "https", "Host": "api:80", "Timeout": 30},
    "Zeebe": {"GatewayAddress": "127.0.0.1:26500", "UsePlaintextConnection": true}
  })";
  const std::string yaml = R"(
RunMode: debug
PrintConfig: true
Log:
  Level: 5
  Format: json
  Output: file
  OutputFile: /tmp/x.log
  HookLevels: [a, b]
Mongo: {Addr: "mongodb://u:p@h:27017/db", PoolSize: 20, HeartbeatInterval: 10, MaxConnIdleTime: 30}
Influx: {Timeout: 7, Password: influx}
Redis:
  Type: cluster
  Addrs:
    - 127.0.0.1:7000
    - 127.0.0.1:7001
  Password: r
  PoolSize: 8
MQTT: {Host: 127.0.0.1, Port: 1883, Username: u, Password: m}
JWTAuth: {SigningKey: k, Enable: true}
API: {Schema: https, Host: "api:80", Timeout: 30}
Zeebe: {GatewayAddress: "127.0.0.1:26500", UsePlaintextConnection: true}
)";
  const std::string toml = R"(
RunMode = "debug"
PrintConfig = true
[Log]
Level = 5
Format = "json"
Output = "file"
OutputFile = "/tmp/x.log"
HookLevels = ["a", "b"]
[Mongo]
Addr = "mongodb://u:p@h:27017/db"
PoolSize = 20
HeartbeatInterval = 10
MaxConnIdleTime = 30
[Influx]
Timeout = 7
Password = "influx"
[Redis]
Type = "cluster"
Addrs = ["127.0.0.1:7000", "127.0.0.1:7001"]
Password = "r"
PoolSize = 8
[MQTT]
Host = "127.0.0.1"
Port = 1883
Username = "u"
Password = "m"
[JWTAuth]
SigningKey = "k"
Enable = true
[API]
Schema = "https"
Host = "api:80"
Timeout = 30
[Zeebe]
GatewayAddress = "127.0.0.1:26500"
UsePlaintextConnection = true
)";
  auto a = cfg::ToPrintableJSON(MustLoadOk(Write("c.json", json)));
  auto b = cfg::ToPrintableJSON(MustLoadOk(Write("c.yaml", yaml)));
  auto c = cfg::ToPrintableJSON(MustLoadOk(Write("c.toml", toml)));
  // The results are dereferenced below, so the test has to stop here if one of them is empty.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Secrets never in the clear; the rest as given.
  for (const char* secret : {"\"p@", ":p@", "\"r\"", "\"m\"", "\"k\"", "influx"}) {
    EXPECT_EQ(a->find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(a->find("\"Addr\": \"mongodb://u:******@h:27017/db\""), std::string::npos);
  EXPECT_NE(a->find("\"Timeout\": 7"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It pins the field order, the one-space indent, and that Swagger is printed although no
  // input sets it.
  EXPECT_EQ(
      a->rfind("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": true,\n \"Swagger\": false,", 0),
      0u);
}

TEST_F(ConfigTest, MissingSectionsKeepZeroValues) {
  // The keys are in lower case here and still reach Log.Level and Zeebe.GatewayAddress.
  auto c = MustLoadOk(Write("c.yaml", "log: {level: 2}\nzeebe: {gatewayaddress: 'g:1'}\n"));
  EXPECT_EQ(c.Log.Level, 2);
  EXPECT_EQ(c.Zeebe.GatewayAddress, "g:1");
  EXPECT_EQ(c.Mongo.Addr, "");
  // An absent list stays unset instead of becoming an empty list, and it prints as null below.
  EXPECT_FALSE(c.Redis.Addrs.has_value());
  auto text = cfg::ToPrintableJSON(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"Addrs\": null"), std::string::npos);
  EXPECT_NE(text->find("\"Timeout\": null"), std::string::npos);
  EXPECT_NE(text->find("\"Password\": \"\""), std::string::npos);  // empty secrets are not masked
}

}  // namespace

/*
 * Tests the generic loader on record types declared here. A struct takes part by having a
 * VisitFields overload that passes each field to a visitor with its key and, where needed, a
 * secrecy mark; Load fills the struct through that list and ToPrintableJSON prints from it.
 * Failures come in two kinds: kRead when the file cannot be read as a settings object, kDecode
 * when a value does not fit its field. Environment overrides, the drain timeout and URL masking
 * are tested after that.
 */
#include "service/config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/env/temp_dir.h"

namespace cfg = rowlark::service::config;
namespace fs = std::filesystem;

namespace {

// A small settings file: one plain field beside some of the service's sections.
struct Config {
  std::string RunMode;
  cfg::Log Log;
  cfg::Mongo Mongo;
  cfg::Redis Redis;
  cfg::MQTT MQTT;
  cfg::CORS CORS;
  cfg::GZIP GZIP;
  cfg::RabbitMQ RabbitMQ;
};
// This list is the link between keys and members, so a new member needs a line here before the
// loader can fill it. Keys match without regard to case, as runmode does for RunMode in the tests
// below. Being declared after the loader's header, the overload is found through the namespace of
// its argument.
template <typename V>
void VisitFields(V&& v, Config& c) {
  v("RunMode", c.RunMode);
  v("Log", c.Log);
  v("Mongo", c.Mongo);
  v("Redis", c.Redis);
  v("MQTT", c.MQTT);
  v("CORS", c.CORS);
  v("GZIP", c.GZIP);
  v("RabbitMQ", c.RabbitMQ);
}

class LoaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
  Config MustLoadOk(const std::string& path) {
    auto c = cfg::Load<Config>(path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : Config{};
  }
  rowlark::testing::TempDir dir_{"rowlark-loader-"};
};

TEST_F(LoaderTest, LenientConversions) {
  auto c = MustLoadOk(Write("c.json", R"({
    "runmode": "release",
    "mongo": {"ADDR": "m", "poolsize": "0x10", "heartbeatinterval": "010", "maxconnidletime": ""},
    "redis": {"addrs": "a:1,b:2", "poolsize": "12"},
    "mqtt": {"port": "1883"},
    "cors": {"enable": "1", "allowcredentials": "false", "allowmethods": "GET"},
    "gzip": {"enable": 1, "excludedpaths": ""},
    "rabbitmq": {"port": 5672.0, "host": 12}
  })"));
  EXPECT_EQ(c.RunMode, "release");
  EXPECT_EQ(c.Mongo.Addr, "m");
  // Numbers given as text may carry a base prefix: "0x10" is hexadecimal and gives 16.
  EXPECT_EQ(c.Mongo.PoolSize, 16u);
  // A leading zero means octal, so "010" is 8 and not 10.
  EXPECT_EQ(c.Mongo.HeartbeatInterval, 8);
  EXPECT_EQ(c.Mongo.MaxConnIdleTime, 0);
  // A plain text given for a list is split at its commas; without a comma, as in allowmethods, it
  // becomes a list of one.
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.Redis.PoolSize, 12);
  EXPECT_EQ(c.MQTT.Port, 1883);
  EXPECT_TRUE(c.CORS.Enable);
  EXPECT_FALSE(c.CORS.AllowCredentials);
  EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"GET"}));
  EXPECT_TRUE(c.GZIP.Enable);
  // An empty text becomes an empty list, not a list holding one empty text.
  EXPECT_EQ(c.GZIP.ExcludedPaths, std::vector<std::string>{});
  // A number with a fraction part of zero is accepted for an integer field, and a number given for
  // a text field is written out, as 12 is for Host.
  EXPECT_EQ(c.RabbitMQ.Port, 5672);
  EXPECT_EQ(c.RabbitMQ.Host, "12");
}

TEST_F(LoaderTest, DecodeFailures) {
  struct Case {
    const char* text;
    // This is the part of the message that matters for the case. Where it names a field, it does
    // so by the dotted path from the section down, as in 'mongo.heartbeatinterval'.
    const char* want;
  } cases[] = {
      {R"({"mqtt": {"port": "18x3"}})",
       "cannot parse 'mqtt.port' as int: strconv.ParseInt: parsing \"18x3\": invalid syntax"},
      {R"({"mongo": {"heartbeatinterval": 70000}})",
       "'mongo.heartbeatinterval', 70000 overflows uint"},
      {R"({"mongo": {"poolsize": -1}})", "overflows uint"},
      {R"({"log": "verbose"})", "'log' expected a map, got 'string'"},
      {R"({"runmode": {"a": 1}})", "'runmode' expected type 'string'"},
      {R"({"cors": {"enable": "maybe"}})", "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {R"({"redis": {"addrs": {"a": 1}}})", "'redis.addrs' expected type '[]string'"},
  };
  for (const auto& c : cases) {
    auto r = cfg::Load<Config>(Write("bad.json", c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, cfg::LoadErrorKind::kDecode) << c.text;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    // The message has to begin with the error count, and the single faults follow as a list.
    EXPECT_EQ(r.error().message.rfind("1 error(s) decoding:\n\n* ", 0), 0u) << r.error().message;
  }
}

TEST_F(LoaderTest, InvalidUtf8InAnUnconvertibleValueIsAnError) {
  // A list cannot become the text that RunMode needs, so the error message has to describe the
  // value. The byte 0xBB cannot start a UTF-8 character, and describing it must still end in the
  // ordinary conversion error.
  auto r = cfg::Load<Config>(Write("bad.yaml", "runmode: [\"a\xbb\"]\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("'runmode' expected type 'string'"), std::string::npos)
      << r.error().message;
}

TEST_F(LoaderTest, ReadFailures) {
  // The brackets are balanced and the syntax is correct, so it is the depth of 5000 levels that
  // gets these texts refused.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    // The extension of the name selects the parser, so a missing or unknown one fails whatever the
    // text holds. Valid JSON is refused too when its top level is a list, as in "[1, 2]".
    std::string name, text, want;
  } cases[] = {
      {"c.json", "{\"a\":", "parse error"},
      {"c.yaml", "a: [1, 2\n", ""},
      {"c.toml", "a = = 1", ""},
      {"c.json", "\x89PNG\r\n\x1a\n\x00\x01garbage", ""},
      {"c.json", "{\"a\": " + deep + "}", ""},
      {"c.yaml", "a: " + deep, ""},
      {"c.json", "[1, 2]", "not an object"},
      {"noext", "{}", "Unsupported Config Type \"\""},
      {"c.ini", "a=1", "Unsupported Config Type \"ini\""},
  };
  for (const auto& c : cases) {
    auto r = cfg::Load<Config>(Write(c.name, c.text));
    // Cutting the text keeps ten thousand brackets out of a failure report.
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.text.substr(0, 30);
    EXPECT_EQ(r.error().kind, cfg::LoadErrorKind::kRead);
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
  }
  auto missing = cfg::Load<Config>((dir_.path() / "absent.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "open " + (dir_.path() / "absent.yaml").string() + ": no such file or directory");
}

// The file holds passwords: neither a syntax error nor a decoding error quotes them.
TEST_F(LoaderTest, ErrorsDoNotQuoteSecrets) {
  struct Case {
    // The first text stops inside the password, and the second holds \x, which is no JSON escape,
    // so both fail in the parser. The others parse but put a map or a list where text is needed,
    // and so fail in decoding.
    std::string name, text, want;
  } cases[] = {
      {"c.json", R"({"redis": {"password": "pw-canary-1)", "missing closing quote"},
      {"c.json", R"({"redis": {"password": "pw-canary-1\x"}})", "invalid string"},
      {"c.json", R"({"redis": {"password": ["pw-canary-1"]}})", "'redis.password' expected type 'string'"},
      {"c.yaml", "mqtt:\n  password: {a: pw-canary-1}\n", "'mqtt.password' expected type 'string'"},
      {"c.json", R"({"mongo": {"addr": ["mongodb://u:pw-canary-1@h/"]}})", "'mongo.addr' expected type 'string'"},
  };
  for (const auto& c : cases) {
    auto r = cfg::Load<Config>(Write(c.name, c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("pw-canary"), std::string::npos) << r.error().message;
  }
}

// A record of its own: secrecy is what the field list declares, whatever the field is called.
struct VaultSection {
  std::string Token;
  std::string Dsn;
  std::string Note;
};
// The third argument decides what may be shown. kSecret hides the whole value, kURLPassword hides
// the password within a URL, and a field without a mark, like Note, is shown as it is.
template <typename V>
void VisitFields(V&& v, VaultSection& r) {
  v("Token", r.Token, cfg::Secrecy::kSecret);
  v("Dsn", r.Dsn, cfg::Secrecy::kURLPassword);
  v("Note", r.Note);
}
struct VaultFile {
  VaultSection Vault;
};
template <typename V>
void VisitFields(V&& v, VaultFile& f) {
  // The section carries no mark itself; the marks on its own fields still take effect one level
  // down.
  v("Vault", f.Vault);
}

TEST_F(LoaderTest, DeclaredSecretsAreMaskedInPrintsAndErrors) {
  VaultFile f;
  f.Vault = {"tok-canary", "mongodb://u:pw-canary@h/db", "plain"};
  auto printed = cfg::ToPrintableJSON(f);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed,
            "{\n \"Vault\": {\n  \"Token\": \"******\",\n  \"Dsn\": \"mongodb://u:******@h/db\",\n"
            "  \"Note\": \"plain\"\n }\n}");
  f.Vault.Token.clear();  // an empty secret shows that it is unset
  EXPECT_NE(cfg::ToPrintableJSON(f)->find("\"Token\": \"\""), std::string::npos);

  struct Case {
    // The marks must also hold for values of the wrong shape. A token is masked inside a map or a
    // nested list, and a URL inside a list loses only its password, while the unmarked note is
    // quoted in full.
    std::string text, want;
  } cases[] = {
      {R"({"vault": {"token": {"a": "tok-canary"}}})", "value: '******'"},
      {R"({"vault": {"token": [["tok-canary"]]}})", "value: '******'"},
      {R"({"vault": {"dsn": ["mongodb://u:pw-canary@h/"]}})", "mongodb://u:******@h/"},
      {R"({"vault": {"note": ["shown"]}})", "value: '[\"shown\"]'"},
  };
  for (const auto& c : cases) {
    auto r = cfg::Load<VaultFile>(Write("v.json", c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    // The word canary is part of both secrets, so this one search covers the token and the URL
    // password.
    EXPECT_EQ(r.error().message.find("canary"), std::string::npos) << r.error().message;
  }
}

TEST_F(LoaderTest, EnvironmentOverridesOnlyKeysPresentInTheFile) {
  setenv("MONGO.ADDR", "mongodb://from-env", 1);
  setenv("REDIS.PASSWORD", "env-pw", 1);
  setenv("RUNMODE", "", 1);  // empty: the file's value stays
  setenv("MQTT.PORT", "2883", 1);
  // The Redis section is present but has no Password key, so REDIS.PASSWORD from the environment
  // finds nothing to replace and the field stays empty.
  auto c = MustLoadOk(Write(
      "c.yaml", "RunMode: debug\nMongo: {Addr: file}\nRedis: {Type: x}\nMQTT: {Port: 1883}\n"));
  unsetenv("MONGO.ADDR");
  unsetenv("REDIS.PASSWORD");
  unsetenv("RUNMODE");
  unsetenv("MQTT.PORT");
  EXPECT_EQ(c.Mongo.Addr, "mongodb://from-env");
  EXPECT_EQ(c.Redis.Password, "");
  EXPECT_EQ(c.RunMode, "debug");
  EXPECT_EQ(c.MQTT.Port, 2883);
}

// The stop never waits longer than a job may run, and that bound follows Zeebe.JobDeadline.
TEST(DrainTimeout, IsTheSettingCappedByTheJobDeadline) {
  using std::chrono::seconds;
  // The drain time is in seconds and the job deadline in milliseconds. The deadline is rounded up
  // to whole seconds and then caps the drain: with 120 and 1500, 1.5 s becomes 2 s and the result
  // is 2 s. With 120 and 90000 the cap is 90 s. A negative drain counts as 0.
  struct Case {
    int64_t drain;
    int64_t jobDeadline;
    seconds want;
  } cases[] = {
      {cfg::Ops::kDefaultDrainTimeout, cfg::Zeebe::kDefaultJobDeadline, seconds(10)},
      {0, cfg::Zeebe::kDefaultJobDeadline, seconds(0)},
      {-5, cfg::Zeebe::kDefaultJobDeadline, seconds(0)},
      {45, cfg::Zeebe::kDefaultJobDeadline, seconds(45)},
      {120, cfg::Zeebe::kDefaultJobDeadline, seconds(60)},
      {120, 0, seconds(60)},       // 0 or less keeps the default deadline
      {120, -1, seconds(60)},
      {120, 90000, seconds(90)},   // a longer deadline lets the drain wait longer
      {120, 1500, seconds(2)},     // rounded up: the drain never ends before the job's deadline
      {cfg::Ops::kDefaultDrainTimeout, 3000, seconds(3)},
  };
  for (const auto& c : cases) {
    cfg::Ops ops;
    ops.DrainTimeout = c.drain;
    cfg::Zeebe zeebe;
    zeebe.JobDeadline = c.jobDeadline;
    EXPECT_EQ(cfg::DrainTimeout(ops, zeebe), c.want)
        << c.drain << " s, job deadline " << c.jobDeadline << " ms";
  }
}

TEST(MaskURLPassword, OnlyThePasswordIsMasked) {
  // The colon before the port comes after the "@" and is therefore left alone.
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://u:p@h:1/db?x=1"), "mongodb://u:******@h:1/db?x=1");
  // Everything from the user's ":" to the last "@" counts as the password.
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://u:p:q@h1,h2/?a=b@c"), "mongodb://u:******@c");
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://u:pa/ss?w@rd@h:1/db"), "mongodb://u:******@h:1/db");
  // No scheme is needed for the user and password to be recognised.
  EXPECT_EQ(cfg::MaskURLPassword("u:p@h"), "u:******@h");
  // An empty password is not masked, so the output still shows that none is set.
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://u:@h"), "mongodb://u:@h");
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://u@h/db"), "mongodb://u@h/db");
  // Without an "@" there is no user part, and the colon before the port must not be taken for the
  // start of a password.
  EXPECT_EQ(cfg::MaskURLPassword("mongodb://h:27017"), "mongodb://h:27017");
}

}  // namespace

/*
 * Tests environment-file handling from the inside out: parsing a text, reading a file, choosing
 * the credential file, and applying its values during a full Load. The parser tests are tables,
 * one pairing texts with the map they must give and one pairing broken texts with the message they
 * must cause. The credential lookup takes its environment as a function, so those cases need no
 * real variables. The tests that call Load do set process-wide variables, and they unset them
 * before the first assertion that could return early.
 */
#include "service/config/envfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "support/env/temp_dir.h"

namespace cfg = rowlark::service::config;
using namespace std::string_literals;

namespace {

// What systemd makes of each text (EnvironmentFile=, load_env_file), spelled out.
TEST(EnvFile, ReadsAssignmentsAsSystemdDoes) {
  struct Case {
    const char* what;
    std::string text;
    // The map is compared as a whole, so an unexpected extra name fails a case just as a missing
    // one does.
    cfg::EnvValues want;
  } cases[] = {
      {"plain lines, dotted names", "A=1\nREDIS.PASSWORD=two\n", {{"A", "1"}, {"REDIS.PASSWORD", "two"}}},
      {"comments and blank lines", "# c\n; c2\n\n   \n\tA=1", {{"A", "1"}}},
      {"a comment is a whole line only", "A=1 # kept\n", {{"A", "1 # kept"}}},
      {"a comment ending in a backslash ends at its line", "# c \\\nA=1\n", {{"A", "1"}}},
      {"whitespace around name and unquoted value", "  A  =   x  y \t\n", {{"A", "x  y"}}},
      {"single quotes are literal", R"(A='a "b" \n $x \')", {{"A", R"(a "b" \n $x \)"}}},
      {"double quotes unescape four characters", R"(A="quoted \"inner\" \\ \` \$ ")",
       {{"A", R"(quoted "inner" \ ` $ )"}}},
      {"double quotes keep other backslashes", R"(A="a\nb\x")", {{"A", R"(a\nb\x)"}}},
      {"unquoted backslash escapes the next character", R"(A=a\ b\\c\#\"d)", {{"A", R"(a b\c#"d)"}}},
      {"an escaped trailing space stays", "A=a\\ \n", {{"A", "a "}}},
      {"continuation line unquoted", "A=abc\\\ndef\nB=1\n", {{"A", "abcdef"}, {"B", "1"}}},
      {"continuation line in double quotes", "A=\"abc\\\ndef\"\n", {{"A", "abcdef"}}},
      {"continuation keeps the next line's indent", "A=\\\n  v\n", {{"A", "  v"}}},
      {"multi-line double-quoted value", "A=\"line1\nline2\"\nB=2\n", {{"A", "line1\nline2"}, {"B", "2"}}},
      {"multi-line single-quoted value", "A='x\n\ny'\n", {{"A", "x\n\ny"}}},
      {"quoted parts join", R"(A="x"'y'z)", {{"A", "xyz"}}},
      {"a quote inside an unquoted value is literal", R"(A=x"y")", {{"A", R"(x"y")"}}},
      {"a UTF-8 byte order mark is skipped", "\xEF\xBB\xBFREDIS.PASSWORD=pw\n", {{"REDIS.PASSWORD", "pw"}}},
      {"CRLF line ends", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"the later assignment wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"empty values", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"UTF-8 values", "A=密码 ü\n", {{"A", "密码 ü"}}},
      {"an equals sign in the value", "A=b=c==\n", {{"A", "b=c=="}}},
      {"an empty file", "", {}},
  };
  for (const auto& c : cases) {
    auto got = cfg::ParseEnvFile(c.text);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Lines systemd would skip (or a file it refuses) stop the start instead, and the error names the
// line and never a byte of its text: every case holds the secret "s3cret".
TEST(EnvFile, RefusesABadLineByItsNumberOnly) {
  struct Case {
    const char* what;
    // The cases with a NUL byte need the s suffix. Without it the string would end at the first
    // zero byte, and "A=1\nB=s3\0cret\n" would shrink to two valid assignments.
    std::string text;
    std::string want;
  } cases[] = {
      {"no equals sign", "A=1\nMQTT.PASSWORD s3cret\n", "line 2: not NAME=VALUE"},
      {"no equals sign at the end", "A=1\nB=2\ns3cret", "line 3: not NAME=VALUE"},
      {"an export prefix is no shell here", "A=1\n\nexport B=s3cret\n", "line 3: not a valid name"},
      {"a name starting with a digit", "A=1\n1B=s3cret\n", "line 2: not a valid name"},
      {"an empty name", "=s3cret\n", "line 1: not a valid name"},
      {"a name with a space in it", "MY KEY=s3cret\n", "line 1: not a valid name"},
      {"a quote never closed", "A=1\nB=\"s3cret\nC=2\n", "line 2: a quote is not closed"},
      {"a single quote never closed", "B='s3cret", "line 1: a quote is not closed"},
      {"a NUL byte", "A=1\nB=s3\0cret\n"s, "line 2: a NUL byte"},
      {"a NUL byte after a byte order mark", "\xEF\xBB\xBF\n\nB=s3cret\0"s, "line 3: a NUL byte"},
      {"a value that is not UTF-8", "A=1\nB=s3cret\xff\n", "line 2: the value is not valid UTF-8"},
      {"a multi-line value is named by its first line", "A=1\nB='s3cret\n\xc3('\n",
       "line 2: the value is not valid UTF-8"},
      {"a name that is not UTF-8", "A\xff=s3cret\n", "line 1: not a valid name"},
      {"lines ended by a lone CR", "A=1\rB s3cret\r", "line 2: not NAME=VALUE"},
      {"a continuation does not hide the line count", "A=x\\\ny\nB s3cret\n", "line 3: not NAME=VALUE"},
  };
  for (const auto& c : cases) {
    auto got = cfg::ParseEnvFile(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
    // Searching for s3 instead of the whole secret also catches a message that quotes the text
    // only up to the NUL byte.
    EXPECT_EQ(got.error().Message().find("s3"), std::string::npos) << c.what;
  }
}

TEST(EnvFile, ReadsOnlyABoundedRegularFile) {
  rowlark::testing::TempDir dir("rowlark-envfile-");
  auto ok = cfg::ReadEnvFile(dir.Write("ok.env", "A=1\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (cfg::EnvValues{{"A", "1"}}));

  const std::string bad = dir.Write("bad.env", "A=1\nB s3cret\n");
  auto refused = cfg::ReadEnvFile(bad);
  ASSERT_FALSE(refused.has_value());
  // The file reader puts the path in front of the parser's own message, so the operator learns
  // both file and line.
  EXPECT_EQ(refused.error().Message(), bad + ": line 2: not NAME=VALUE");

  // The two bytes of "A=" come on top of kMaxEnvFileBytes, so the file is just over the bound. Its
  // text is a valid assignment, which leaves the size as the reason for the refusal.
  auto big = cfg::ReadEnvFile(dir.Write("big.env", "A=" + std::string(cfg::kMaxEnvFileBytes, 'x')));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("larger than"), std::string::npos) << big.error().Message();

  // A FIFO in the file's place would block a plain open until a writer came.
  const std::string fifo = (dir.path() / "fifo.env").string();
  // If the FIFO could not be made, the read below would meet a missing file and test a different
  // error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto notRegular = cfg::ReadEnvFile(fifo);
  ASSERT_FALSE(notRegular.has_value());
  EXPECT_NE(notRegular.error().Message().find("not a regular file"), std::string::npos);

  auto missing = cfg::ReadEnvFile((dir.path() / "none.env").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos) << missing.error().Message();
}

TEST(CredentialOverrides, ComeFromTheNamedCredential) {
  rowlark::testing::TempDir dir("rowlark-credentials-");
  // Both files set the same name to different values, so the value that comes back tells which
  // file was read.
  dir.Write("rowlark.env", "REDIS.PASSWORD=default-file\n");
  dir.Write("other.env", "REDIS.PASSWORD=other-file\n");
  const std::string credentials = dir.path().string();
  using Env = std::map<std::string, std::string>;
  // The inner lambda holds its own copy of the map because the parameter is gone by the time the
  // lookup is called. A name that is not in the map gives nullopt, which differs from a name set
  // to an empty text.
  auto lookup = [](Env env) {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // An absent file is treated by how it was chosen. With the default name it means no overrides
  // and an empty map; a credential named through ROWLARK_CREDENTIAL must exist, and naming one
  // without a directory is an error as well.
  struct Case {
    const char* what;
    Env env;
    std::optional<cfg::EnvValues> want;  // nullopt: an error
  } cases[] = {
      {"outside a service with credentials", {}, cfg::EnvValues{}},
      {"the default credential", {{"CREDENTIALS_DIRECTORY", credentials}},
       cfg::EnvValues{{"REDIS.PASSWORD", "default-file"}}},
      {"a named credential", {{"CREDENTIALS_DIRECTORY", credentials}, {"ROWLARK_CREDENTIAL", "other.env"}},
       cfg::EnvValues{{"REDIS.PASSWORD", "other-file"}}},
      {"an empty name is the default", {{"CREDENTIALS_DIRECTORY", credentials}, {"ROWLARK_CREDENTIAL", ""}},
       cfg::EnvValues{{"REDIS.PASSWORD", "default-file"}}},
      {"the default credential absent", {{"CREDENTIALS_DIRECTORY", credentials + "/none"}}, cfg::EnvValues{}},
      {"a named credential absent", {{"CREDENTIALS_DIRECTORY", credentials}, {"ROWLARK_CREDENTIAL", "none.env"}},
       std::nullopt},
      {"a named credential without a directory", {{"ROWLARK_CREDENTIAL", "other.env"}}, std::nullopt},
      {"a name that leaves the directory", {{"CREDENTIALS_DIRECTORY", credentials + "/sub"},
                                            {"ROWLARK_CREDENTIAL", "../other.env"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cfg::ReadCredentialOverrides(lookup(c.env));
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, *c.want) << c.what;
  }
}

// The credential's values replace the file's like the environment's do, ahead of them; names the
// file has no key for are reported, not applied.
TEST(CredentialOverrides, ApplyLikeTheEnvironmentAndWinOverIt) {
  rowlark::testing::TempDir dir("rowlark-credential-load-");
  // After C++ unescaping the first line reads REDIS.PASSWORD="from \"credential\"", which the
  // parser turns into from "credential". The byte order mark before it has to be dropped, or the
  // first name would match no key.
  dir.Write("rowlark.env",
            "\xEF\xBB\xBFREDIS.PASSWORD=\"from \\\"credential\\\"\"\nMQTT.PORT=2883\nRUNMODE=\n"
            "MONGO.ADDR=\nRABBITMQ.PASSWORD=nowhere\n");
  // The file has a key for each name in the credential except RABBITMQ.PASSWORD, which is why that
  // name alone is expected in unused.
  const std::string config = dir.Write(
      "c.yaml", "RunMode: debug\nMongo: {Addr: file}\nRedis: {Password: file}\nMQTT: {Port: 1883}\n");
  // The last argument makes setenv replace a value inherited from the caller's environment. It
  // accepts names with a dot, which a shell assignment would not.
  setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
  setenv("REDIS.PASSWORD", "from-env", 1);
  setenv("MONGO.ADDR", "mongodb://from-env", 1);
  std::vector<std::string> unused;
  auto c = cfg::Load(config, &unused);
  // The variables go before the ASSERT below, because a failing ASSERT returns at once and would
  // leave them set for later tests in the same process.
  unsetenv("CREDENTIALS_DIRECTORY");
  unsetenv("REDIS.PASSWORD");
  unsetenv("MONGO.ADDR");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Redis.Password, "from \"credential\"");
  EXPECT_EQ(c->MQTT.Port, 2883);
  EXPECT_EQ(c->RunMode, "debug");                  // empty in the credential: the file's value stays
  EXPECT_EQ(c->Mongo.Addr, "mongodb://from-env");  // empty in the credential: the environment's
  EXPECT_EQ(unused, std::vector<std::string>{"RABBITMQ.PASSWORD"});
}

TEST(CredentialOverrides, ABadCredentialFailsTheLoadWithoutItsText) {
  rowlark::testing::TempDir dir("rowlark-credential-bad-");
  dir.Write("rowlark.env", "REDIS.PASSWORD=ok\nMQTT.PASSWORD s3cret\n");
  const std::string config = dir.Write("c.yaml", "Redis: {Password: file}\n");
  setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
  // The valid REDIS.PASSWORD line before the bad one does not rescue the load: one bad line
  // refuses the whole credential.
  auto c = cfg::Load(config);
  unsetenv("CREDENTIALS_DIRECTORY");
  ASSERT_FALSE(c.has_value());
  // A bad credential counts as a read failure, although the configuration file itself is fine.
  EXPECT_EQ(c.error().kind, cfg::LoadErrorKind::kRead);
  EXPECT_EQ(c.error().message,
            "credential " + (dir.path() / "rowlark.env").string() + ": line 2: not NAME=VALUE");
}

}  // namespace

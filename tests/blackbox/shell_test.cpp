// The built binary's command line, configuration failures and stop sequence, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/env/temp_dir.h"
#include "support/process/process.h"

using rowlark::testing::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Binary() { return Process::BinaryPath("rowlark"); }

class ShellTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }
  rowlark::testing::TempDir dir_{"rowlark-shell-"};
};

TEST_F(ShellTest, VersionOption) {
  Process p(Binary(), {"--version"});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Stdout(), "rowlark version v3.0.22\n");
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(ShellTest, NoArgumentsPrintHelpAndOneErrorLine) {
  Process p(Binary(), {});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_NE(p.Stdout().find("GLOBAL OPTIONS:"), std::string::npos);
  EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex("time=\"[^\"]+\" level=error msg=\"Required flag \\\\\"conf\\\\\" not set\" "
                                                      "tag=__main__ version=v3.0.22\n")))
      << p.Stderr();
}

TEST_F(ShellTest, UnknownOptionEndsWithStatusZero) {
  Process p(Binary(), {"--bogus"});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Stdout().rfind("Incorrect Usage. flag provided but not defined: -bogus\n\n", 0), 0u);
  EXPECT_NE(p.Stderr().find("level=error msg=\"flag provided but not defined: -bogus\""), std::string::npos);
}

TEST_F(ShellTest, ConfigurationFailuresEndWithStatusOne) {
  struct Case {
    std::string file, text, line;
  } cases[] = {
      {"absent.yaml", "", "Fatal error config file:  open "},
      {"bad.json", "{\"log\": [", "Fatal error config file:  "},
      {"garbage.toml", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "Fatal error config file:  "},
      {"deep.yaml", "a: " + std::string(100000, '['), "Fatal error config file:  "},
      {"type.yaml", "MQTT: {Port: abc}\n", "unable to decode into struct:  1 error(s) decoding:"},
      {"huge.json", "{\"Mongo\": {\"PoolSize\": 1e400}}", "Fatal error config file:  "},
  };
  for (const auto& c : cases) {
    std::string path = c.file == "absent.yaml" ? (dir_.path() / c.file).string() : Write(c.file, c.text);
    Process p(Binary(), {"-c", path});
    ASSERT_EQ(p.Wait(10s), 1) << c.file << "\n" << p.Stderr();
    EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "))) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos) << c.file << ": " << p.Stderr();
  }
}

TEST_F(ShellTest, UnopenableLogFileEndsWithStatusZero) {
  Write("blocker", "x");
  auto path = Write("c.yaml", "Log: {Level: 4, Output: file, OutputFile: " + (dir_.path() / "blocker" / "x.log").string() + "}\n");
  Process p(Binary(), {"-c", path});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_NE(p.Stderr().find("level=error msg=\"open " + (dir_.path() / "blocker" / "x.log").string() + ": not a directory\""),
            std::string::npos)
      << p.Stderr();
}

}  // namespace

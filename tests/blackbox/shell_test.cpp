// The built binary's command line, configuration failures and stop sequence, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <strings.h>

#include "service/util/json/json.h"
#include "support/env/readme.h"
#include "support/env/temp_dir.h"
#include "support/process/process.h"

using rowlark::testing::Process;
namespace json = rowlark::service::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Binary() { return Process::BinaryPath("rowlark"); }

// GoogleTest builds a new fixture for each test, so each one gets its own directory and names such
// as "blocker" and "c.yaml" can recur without clashing.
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
  // regex_match has to cover the whole of standard error, so a second line would fail the test.
  // The logger escapes quotes inside msg, hence the four backslashes: they reach the regex as two,
  // which match the one backslash printed before each quote around conf.
  EXPECT_TRUE(std::regex_match(p.Stderr(), std::regex("time=\"[^\"]+\" level=error msg=\"Required flag \\\\\"conf\\\\\" not set\" "
                                                      "tag=__main__ version=v3.0.22\n")))
      << p.Stderr();
}

TEST_F(ShellTest, UnknownOptionEndsWithStatusZero) {
  Process p(Binary(), {"--bogus"});
  ASSERT_EQ(p.Wait(10s), 0);
  // rfind with position 0 tries only the start of the text, so this is a prefix test; the help may
  // follow.
  EXPECT_EQ(p.Stdout().rfind("Incorrect Usage. flag provided but not defined: -bogus\n\n", 0), 0u);
  EXPECT_NE(p.Stderr().find("level=error msg=\"flag provided but not defined: -bogus\""), std::string::npos);
}

TEST_F(ShellTest, ConfigurationFailuresEndWithStatusOne) {
  // The first five texts fail while being read, except type.yaml, which parses but cannot put
  // "abc" into a port and so gets the other message. The ELF bytes carry an explicit length of 10
  // to keep their trailing NULs, and the literal is split because E would otherwise count as a hex
  // digit of \x7f. 1e400 is beyond the range of a double.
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
    // absent.yaml is never written, so its path names a missing file.
    std::string path = c.file == "absent.yaml" ? (dir_.path() / c.file).string() : Write(c.file, c.text);
    Process p(Binary(), {"-c", path});
    ASSERT_EQ(p.Wait(10s), 1) << c.file << "\n" << p.Stderr();
    EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "))) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos) << c.file << ": " << p.Stderr();
  }
}

TEST_F(ShellTest, UnopenableLogFileEndsWithStatusZero) {
  // A regular file stands where the log path needs a directory, so the open fails whatever the
  // user's permissions, even for root.
  Write("blocker", "x");
  auto path = Write("c.yaml", "Log: {Level: 4, Output: file, OutputFile: " + (dir_.path() / "blocker" / "x.log").string() + "}\n");
  Process p(Binary(), {"-c", path});
  ASSERT_EQ(p.Wait(10s), 0);
  EXPECT_NE(p.Stderr().find("level=error msg=\"open " + (dir_.path() / "blocker" / "x.log").string() + ": not a directory\""),
            std::string::npos)
      << p.Stderr();
}

// The printed configuration of a file that sets nothing shows, for every key of the README's
// configuration table, the default the table gives ("absent: N"), or else its type's zero value.
TEST_F(ShellTest, PrintedConfigurationShowsTheDocumentedDefaults) {
  // A log file that cannot be opened ends the start right after the print, before any peer is
  // needed; the keys set for that are left out of the comparison.
  Write("blocker", "x");
  auto path = Write("c.yaml", "PrintConfig: true\nLog: {Output: file, OutputFile: " +
                                  (dir_.path() / "blocker" / "x.log").string() + "}\n");
  Process p(Binary(), {"-c", path});
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  // Standard output has to parse as one JSON document, so a stray line printed there fails the
  // test.
  auto printed = json::Unmarshal(p.Stdout());
  ASSERT_TRUE(printed) << p.Stdout();
  // Walks from the root through section and key, ignoring case. An empty section is skipped, which
  // finds top-level keys. The result points into printed, or is null when a step has no match.
  const auto lookup = [&](const std::string& section, const std::string& key) -> const json::Value* {
    const json::Value* at = &*printed;
    for (const std::string& part : {section, key}) {
      if (part.empty()) continue;
      const json::Value* found = nullptr;
      for (const auto& [name, value] : at->items()) {
        if (strcasecmp(name.c_str(), part.c_str()) == 0) found = &value;
      }
      if (found == nullptr) return nullptr;
      at = found;
    }
    return at;
  };

  const std::regex absent("absent: (-?[0-9]+|true|false)\\b");
  int defaults = 0;
  for (const auto& row : rowlark::testing::ReadmeTable("| Section.Key | Type | Meaning |")) {
    ASSERT_EQ(row.size(), 3u);
    std::smatch m;
    // m keeps iterators into row[2], which stays alive for the whole pass, so m[1] can still be
    // read for each key below.
    const bool documented = std::regex_search(row[2], m, absent);
    // Declared outside the key loop so that a shorthand key can use it: after `RabbitMQ.Host` it
    // holds "RabbitMQ", and `.Port` becomes "RabbitMQ.Port".
    std::string section;
    for (std::string key : rowlark::testing::Backticked(row[0])) {
      // "`RabbitMQ.Host`, `.Port`": a key of the section named before.
      if (key[0] == '.') key = section + key;
      const size_t dot = key.find('.');
      section = dot == std::string::npos ? "" : key.substr(0, dot);
      const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
      if (key == "PrintConfig" || key == "Log.Output" || key == "Log.OutputFile") continue;
      const json::Value* shown = lookup(section, name);
      ASSERT_NE(shown, nullptr) << key << " is not printed";
      json::Value want;
      // A default given in the row applies to each key the row names.
      if (documented) {
        const std::string text = m[1].str();
        want = text == "true" ? json::Value(true) : text == "false" ? json::Value(false) : json::Value(std::stoll(text));
        ++defaults;
      } else if (row[1] == "text") {
        want = "";
      } else if (row[1] == "flag") {
        want = false;
      } else if (row[1] == "list") {
        // A list that is not set is printed as null, not as an empty array.
        want = nullptr;
      } else if (row[1].rfind("integer", 0) == 0 || row[1].rfind("unsigned", 0) == 0) {
        want = 0;
      } else {
        // The key has still been checked for being printed; only its value is not compared.
        continue;  // no type given: several keys of one section
      }
      EXPECT_EQ(*shown, want) << key << ": the README says " << row[2];
    }
  }
  // Without this, a changed table heading or wording would leave nothing to compare and the test
  // would pass.
  EXPECT_GT(defaults, 0) << "the README's defaults were not found";
}

}  // namespace

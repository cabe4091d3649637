/*
 * Runs the command line in-process on argument lists and checks what reaches the action, which
 * error comes back and what is printed. RunCli builds a fresh CommandLine per call, so no state
 * passes between cases, and its action records the configuration path it was given.
 */
#include "app/app/cli.h"

#include <gtest/gtest.h>

#include <sstream>

using rowlark::Status;

namespace {

struct Outcome {
  std::string conf;  // what the action saw ("" = not run)
  std::string error;
  std::string out;
};

Outcome RunCli(std::vector<std::string> args) {
  Outcome o;
  rowlark::app::CommandLine cli;
  cli.version = "v3.0.22";
  cli.action = [&](const std::string& conf) -> Status {
    // Marks an action that ran with an empty path, as `--conf=` causes, so that it differs from
    // one that did not run.
    o.conf = conf.empty() ? "<empty>" : conf;
    return {};
  };
  std::ostringstream out;
  auto st = cli.Run(args, out);
  if (!st) o.error = st.error().Message();
  o.out = out.str();
  return o;
}

TEST(CommandLine, Forms) {
  // The cases also fix precedence: "-h" works without a configuration, while the "help" command
  // without one reports the missing flag.
  struct Case {
    std::vector<std::string> args;
    std::string conf, error;
    bool help;
  } cases[] = {
      {{"-c", "a.yaml"}, "a.yaml", "", false},
      {{"--c", "a.yaml"}, "a.yaml", "", false},
      {{"-conf", "a.yaml"}, "a.yaml", "", false},
      {{"--conf", "a.yaml"}, "a.yaml", "", false},
      {{"--conf=a.yaml"}, "a.yaml", "", false},
      {{"-c=a.yaml"}, "a.yaml", "", false},
      {{"-c", "a.yaml", "-c", "b.toml"}, "b.toml", "", false},
      {{"-c", "a.yaml", "extra"}, "a.yaml", "", false},
      {{"--conf="}, "<empty>", "", false},
      {{}, "", "Required flag \"conf\" not set", true},
      {{"help"}, "", "Required flag \"conf\" not set", true},
      {{"-c", "a.yaml", "help"}, "", "", true},
      {{"-c", "a.yaml", "h"}, "", "", true},
      {{"-h"}, "", "", true},
      {{"--help"}, "", "", true},
      {{"-x"}, "", "flag provided but not defined: -x", true},
      {{"--unknown=1", "-c", "a"}, "", "flag provided but not defined: -unknown", true},
      {{"-c"}, "", "flag needs an argument: -c", true},
      {{"---c", "a"}, "", "bad flag syntax: ---c", true},
  };
  for (const auto& c : cases) {
    auto o = RunCli(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.conf, c.conf) << label;
    EXPECT_EQ(o.error, c.error) << label;
    EXPECT_EQ(o.out.find("GLOBAL OPTIONS:") != std::string::npos, c.help) << label;
    // Parse errors are told by how their text begins, and the output must then open with the usage
    // line. The missing-flag error starts with "Required" and is not held to this.
    if (o.error.rfind("flag", 0) == 0 || o.error.rfind("bad", 0) == 0) {
      EXPECT_EQ(o.out.rfind("Incorrect Usage. " + o.error + "\n\n", 0), 0u) << o.out;
    }
  }
}

TEST(CommandLine, VersionAndHelpText) {
  EXPECT_EQ(RunCli({"-v"}).out, "rowlark version v3.0.22\n");
  EXPECT_EQ(RunCli({"--version"}).out, "rowlark version v3.0.22\n");
  auto help = RunCli({"-h"}).out;
  // Only these fragments are required, so the surrounding help layout may change.
  for (const char* part : {"rowlark - 查询工作表记录服务", "v3.0.22", "--conf value, -c value  配置文件(.json,.yaml,.toml)"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace

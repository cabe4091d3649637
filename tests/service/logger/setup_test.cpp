/*
 * Checks how NewLogger turns Log settings into a working output: creating and appending to a file,
 * reporting one it cannot open, and leaving the output alone when no file is named. The fixture
 * supplies the fixed clock and temporary directory.
 */
#include "service/logger/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "service/logger/logger_fixture.h"

namespace {

using rowlark::testing::LoggerTest;
namespace logger = rowlark::service::logger;

TEST_F(LoggerTest, NewLoggerCreatesDirectoryAndAppends) {
  rowlark::service::config::Log settings;
  settings.Level = 4;
  settings.Output = "file";
  // Neither "nested" nor "deeper" exists yet, so NewLogger has to create both.
  settings.OutputFile = (dir_.path() / "nested" / "deeper" / "app.log").string();
  // The second round reopens the same file, and "run 0" survives only if it is opened for
  // appending.
  for (int run = 0; run < 2; ++run) {
    auto cleanup = rowlark::service::logger::NewLogger(settings);
    ASSERT_TRUE(cleanup.has_value());
    logger::Infof("run {}", run);
    (*cleanup)();
  }
  std::ifstream in(settings.OutputFile);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(),
            "time=\"2024-03-13T14:25:36+08:00\" level=info msg=\"run 0\"\n"
            "time=\"2024-03-13T14:25:36+08:00\" level=info msg=\"run 1\"\n");
}

TEST_F(LoggerTest, NewLoggerReportsAnUnopenableFile) {
  // A regular file stands where the path needs a directory, so opening the log beneath it must
  // fail.
  std::ofstream(dir_.path() / "afile") << "x";
  rowlark::service::config::Log settings;
  settings.Output = "file";
  settings.OutputFile = (dir_.path() / "afile" / "app.log").string();
  auto cleanup = rowlark::service::logger::NewLogger(settings);
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_NE(cleanup.error().Message().find("not a directory"), std::string::npos) << cleanup.error().Message();
}

TEST_F(LoggerTest, EmptyOutputFileKeepsTheOutput) {
  rowlark::service::config::Log settings;
  settings.Level = 4;
  settings.Output = "file";
  auto cleanup = rowlark::service::logger::NewLogger(settings);
  ASSERT_TRUE(cleanup.has_value());
  logger::Infof("still here");
  // The line lands in the fixture's log.txt, which was the output before NewLogger ran.
  EXPECT_NE(Read().find("still here"), std::string::npos);
}

}  // namespace

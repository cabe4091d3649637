// The logger tests' common ground: a fixed clock, Shanghai time, and a log file of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/logger/logger.h"
#include "support/env/temp_dir.h"

namespace rowlark::testing {

namespace logger = rowlark::service::logger;
namespace fs = std::filesystem;

// In Shanghai, eight hours ahead of UTC, this is 14:25:36, the time the expected log lines carry.
inline int64_t FixedTime() { return 1710311136; }  // 2024-03-13 06:25:36 UTC

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    logger::SetTimeSourceForTest(&FixedTime);
    logger::SetVersion("v3.0.22");
    logger::SetLevel(6);
    logger::SetFormatter("text");
    path_ = dir_.path() / "log.txt";
    // Mode "w" empties the file, so a test can call TearDown and SetUp again to start over with an
    // empty log in the text form.
    logger::SetOutput(logger::Output::kFile, std::fopen(path_.c_str(), "w"));
  }
  void TearDown() override {
    logger::CloseFile();
    logger::SetTimeSourceForTest(nullptr);
    logger::SetLevel(4);
  }
  // Called while the logger still holds the file open, so it finds only lines that have already
  // been flushed to the file.
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir dir_{"rowlark-logger-"};
  fs::path path_;
};

}  // namespace rowlark::testing

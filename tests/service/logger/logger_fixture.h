// The logger tests' common ground: a fixed clock, Shanghai time, and a log file of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service/logger/logger.h"

namespace rowlark::testing {

namespace logger = rowlark::service::logger;
namespace fs = std::filesystem;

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
    dir_ = fs::temp_directory_path() / ("rowlark-logger-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "log.txt";
    logger::SetOutput(logger::Output::kFile, std::fopen(path_.c_str(), "a"));
  }
  void TearDown() override {
    logger::CloseFile();
    logger::SetTimeSourceForTest(nullptr);
    logger::SetLevel(4);
    fs::remove_all(dir_);
  }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_, path_;
};

}  // namespace rowlark::testing

// Sends the process logger's lines to a file for the life of the object and reads them back.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace rowlark::testing {

class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/rowlark-log-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    path_ = path;
    service::logger::SetLevel(static_cast<int64_t>(service::logger::Level::kDebug));
    service::logger::SetFormatter("json");
    service::logger::SetOutput(service::logger::Output::kFile, fdopen(fd, "w"));
  }
  ~LogCapture() {
    service::logger::CloseFile();
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The "msg" of every line, one per line.
  std::string Messages() const {
    std::string out;
    std::istringstream lines(Text());
    for (std::string line; std::getline(lines, line);) {
      auto v = service::json::Unmarshal(line);
      EXPECT_TRUE(v && v->contains("msg")) << line;
      if (v && v->contains("msg")) out += (*v)["msg"].get<std::string>() + "\n";
    }
    return out;
  }

  std::string Text() const {
    std::fflush(nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace rowlark::testing

// The address of a test server from the environment that scripts/test-servers writes. A missing
// one fails the test (never a silent skip) and names the command that starts the servers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace rowlark::testing {

inline std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the test servers (scripts/test-servers start)";
    return "";
  }
  return v;
}

}  // namespace rowlark::testing

// Helpers shared by the tests that talk to the MongoDB-protocol test server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/env/env.h"

namespace rowlark::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A port nobody listens on: bound once by us, then released.
inline int ClosedPort() { return FreePort(); }

inline constexpr const char* kStartServersHint =
    " is not set: run scripts/test-servers start redis mongo and source its env file";

}  // namespace rowlark::testing

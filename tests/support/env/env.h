// Test-server addresses from the environment that scripts/test-servers writes, and a free local
// port. A missing address fails the test (never a silent skip) and says how to start the servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace rowlark::testing {

// `servers` names the scripts/servers files that provide the variable (empty: all of them).
inline std::string RequiredEnv(const char* name, std::string_view servers = "") {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the servers with `scripts/test-servers start"
                  << (servers.empty() ? "" : " ") << servers
                  << "` and source $BUILD_DIR/test-servers/env";
    return "";
  }
  return v;
}

// A loopback port nobody listens on: bound once by us, then released.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace rowlark::testing

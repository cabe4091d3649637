// Servers of a fault scenario's own: a test that hangs, kills or restarts a peer does it to a
// private one, so that no other test sharing the machine's servers is disturbed. Not thread-safe;
// each belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/env/env.h"
#include "support/env/token.h"
#include "support/process/process.h"

namespace rowlark::testing::fault {

// What every private server can be made to do: hang (SIGSTOP: connections stay open, nothing
// answers) and resume; a hung one is resumed when it goes, so that it can end.
class PausableServer {
 public:
  ~PausableServer() { Resume(); }
  void Hang() {
    process_->Signal(SIGSTOP);
    hung_ = true;
  }
  void Resume() {
    if (hung_) process_->Signal(SIGCONT);
    hung_ = false;
  }

 protected:
  PausableServer() = default;
  PausableServer(const PausableServer&) = delete;
  PausableServer& operator=(const PausableServer&) = delete;

  std::unique_ptr<Process> process_;

 private:
  bool hung_ = false;
};

// The MongoDB-protocol test server on a port it picks.
class MongoServer : public PausableServer {
 public:
  MongoServer() {
    process_ = std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{"node", RequiredEnv("ROWLARK_MONGO_SERVER_SCRIPT"), "--port", "0"});
    const std::string ready = "mongo-server listening on 127.0.0.1:";
    if (!process_->WaitForOutput(ready, std::chrono::seconds(20), false)) {
      ADD_FAILURE() << "mongo-server did not start: " << process_->Stderr();
      return;
    }
    const std::string out = process_->Stdout();
    port_ = std::stoi(out.substr(out.find(ready) + ready.size()));
  }

  // The connection string; `options` is its query ("socketTimeoutMS=1000&…"), empty for the
  // driver's own timeouts.
  std::string Uri(std::string_view options = "") const {
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(port_) + "/";
    if (!options.empty()) uri += "?" + std::string(options);
    return uri;
  }

 private:
  int port_ = 0;
};

// A redis-server on a free port that holds the access token of project "p1", as the platform
// keeps it; it can be killed and started again on the same port, or hung.
class RedisServer : public PausableServer {
 public:
  RedisServer() : port_(FreePort()) { Start(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Start() {
    process_ = std::make_unique<Process>(
        RequiredEnv("ROWLARK_REDIS_SERVER_BIN"),
        std::vector<std::string>{"--bind", "127.0.0.1", "--port", std::to_string(port_), "--save",
                                 "", "--appendonly", "no"});
    for (int i = 0; i < 100; ++i) {
      if (StoreToken(Addr(), "p1")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "redis-server did not start on " << Addr();
  }
  void Kill() {
    process_->Signal(SIGKILL);
    (void)process_->Wait(std::chrono::seconds(5));
  }

 private:
  int port_;
};

}  // namespace rowlark::testing::fault

// What the message-queue tests share: broker addresses from the environment (a missing one fails
// the test), unique names, and a small inbox that handlers write into and tests wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "service/config/settings.h"
#include "service/mq/mq.h"
#include "support/env/env.h"

namespace rowlark::service::mq::testing {

inline std::string Env(const char* name) { return rowlark::testing::RequiredEnv(name, "mq"); }

// The brokers started by scripts/servers/mq.sh.
inline config::MQTT MqttSettings() {
  config::MQTT s;
  s.Host = Env("ROWLARK_MQTT_HOST");
  s.Port = std::atoll(Env("ROWLARK_MQTT_PORT").c_str());
  return s;
}

inline config::RabbitMQ AmqpSettings() {
  config::RabbitMQ s;
  s.Host = Env("ROWLARK_AMQP_HOST");
  s.Port = std::atoll(Env("ROWLARK_AMQP_PORT").c_str());
  s.Username = Env("ROWLARK_AMQP_USER");
  s.Password = Env("ROWLARK_AMQP_PASSWORD");
  s.VHost = "/";
  return s;
}

inline std::string UniqueName(const std::string& prefix) {
  static int counter = 0;
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(++counter) + "x" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Collects what handlers receive; safe to feed from many threads.
class Inbox {
 public:
  void Add(const std::string& topic, const std::vector<std::string>& parts,
           const std::string& payload) {
    // Notified under the lock: a waiter that sees the message may destroy the inbox at once.
    std::lock_guard lock(mu_);
    messages_.push_back(Message{topic, parts, payload});
    cv_.notify_all();
  }
  // Waits until at least `n` messages are in; returns what is there by then.
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<Message> Snapshot() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// A handler that files every message into `inbox`.
inline Handler Into(Inbox& inbox) {
  return [&inbox](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) { inbox.Add(topic, parts, payload); };
}

}  // namespace rowlark::service::mq::testing

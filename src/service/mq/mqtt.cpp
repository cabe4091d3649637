#include "service/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/logger/logger.h"

namespace rowlark::service::mq {
namespace {

using namespace std::chrono_literals;

constexpr char kSeparator = '/';
constexpr int kQoS = 0;
constexpr auto kQuiesce = 250ms;

struct Route {
  Handler handler;
  int split_count = 0;
};

// The levels of `topic` from position `pos` on, one at a time.
std::string_view NextLevel(std::string_view s, size_t& pos, bool& more) {
  size_t end = s.find(kSeparator, pos);
  std::string_view level = s.substr(pos, end == std::string_view::npos ? s.npos : end - pos);
  more = end != std::string_view::npos;
  pos = more ? end + 1 : s.size();
  return level;
}

// The broker closes the connection on a malformed topic, which would end the process; so bad
// topics are refused here, before anything is sent.
Status CheckFilter(std::string_view filter) {
  if (filter.empty()) return Fail("invalid MQTT topic filter: empty", errors::Code::kInvalidArgument);
  if (filter.find('\0') != std::string_view::npos) {
    return Fail("invalid MQTT topic filter: contains NUL", errors::Code::kInvalidArgument);
  }
  size_t pos = 0;
  bool more = true;
  while (more) {
    std::string_view level = NextLevel(filter, pos, more);
    bool has_wild = level.find_first_of("+#") != std::string_view::npos;
    if (has_wild && level != "+" && level != "#") {
      return Fail(fmt::format("invalid MQTT topic filter {:?}: a wildcard must fill a whole level",
                              std::string(filter)),
                  errors::Code::kInvalidArgument);
    }
    if (level == "#" && more) {
      return Fail(fmt::format("invalid MQTT topic filter {:?}: \"#\" must be the last level",
                              std::string(filter)),
                  errors::Code::kInvalidArgument);
    }
  }
  return {};
}

Status CheckTopicName(std::string_view topic) {
  if (topic.empty()) return Fail("invalid MQTT topic: empty", errors::Code::kInvalidArgument);
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return Fail(fmt::format("invalid MQTT topic {:?}: wildcards are not allowed in a publish",
                            std::string(topic)),
                errors::Code::kInvalidArgument);
  }
  return {};
}

// The client's failures come as exceptions; each becomes an Error with the client's text.
Error FromException(const std::exception& e) { return Error(e.what(), errors::Code::kUnavailable); }

// A refused connection carries only the broker's return code; say what the code means.
Error ConnectError(const std::exception& e) {
  static constexpr const char* kRefusals[] = {
      nullptr, "unacceptable protocol version", "identifier rejected", "server unavailable",
      "bad user name or password", "not authorized"};
  if (const auto* me = dynamic_cast<const mqtt::exception*>(&e)) {
    int rc = me->get_return_code();
    if (rc >= 1 && rc <= 5) {
      return Error(fmt::format("{}: {}", e.what(), kRefusals[rc]), errors::Code::kUnavailable);
    }
  }
  return FromException(e);
}

// Waits for the client to report the operation done, or for the context to end.
Status Wait(const Context& ctx, const mqtt::token_ptr& token) {
  try {
    while (!token->wait_for(100ms)) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    return {};
  } catch (const std::exception& e) {
    return Fail(FromException(e));
  }
}

// The threads that run message handlers, fed through a bounded queue: the client's thread waits
// for room when every handler is busy and the queue is full. Stop lets queued messages run for a
// while, drops the rest and joins the threads.
class HandlerPool {
 public:
  HandlerPool(size_t threads, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~HandlerPool() { Stop(0ms); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False once the pool is stopping: the message is not handled.
  bool Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    work_.notify_one();
    return true;
  }

  // Waits up to `grace` for the queue to empty and the handlers to go idle, then drops what is
  // still queued and joins the threads (a running handler is waited for).
  void Stop(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu_);
      idle_.wait_for(lock, grace, [this] { return queue_.empty() && busy_ == 0; });
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      room_.notify_one();
      lock.unlock();
      task();
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

constexpr size_t kHandlerThreads = 8;
constexpr size_t kHandlerQueue = 1024;

void RunHandler(const std::shared_ptr<const Route>& route, const std::string& topic,
                const std::string& payload) {
  try {
    route->handler(topic, SplitTopic(topic, kSeparator, route->split_count), payload);
  } catch (const std::exception& e) {
    logger::Errorf("MQTT message handler failed on {}: {}", topic, e.what());
  } catch (...) {
    logger::Errorf("MQTT message handler failed on {}", topic);
  }
}

class MQTTClient final : public MQ {
 public:
  explicit MQTTClient(std::unique_ptr<mqtt::async_client> client) : client_(std::move(client)) {}

  ~MQTTClient() override {
    // The client's threads call back into this object; they must be gone first.
    client_->disable_callbacks();
    handlers_.Stop(0ms);
  }

  Status Connect(const config::MQTT& settings) {
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(60s);
    opts.set_connect_timeout(20s);
    opts.set_automatic_reconnect(1s, 10min);
    if (!settings.Username.empty()) {
      opts.set_user_name(settings.Username);
      if (!settings.Password.empty()) opts.set_password(settings.Password);
    }
    client_->set_connection_lost_handler([this](const std::string& cause) noexcept {
      const std::string text = cause.empty() ? std::string("connection lost") : cause;
      // A broker that goes away with us (one Ctrl-C for both) must not cut our own stop short.
      if (stopping_.load()) {
        logger::Errorf("MQTT Lost错误: {}", text);
        return;
      }
      logger::Fatalf("MQTT Lost错误: {}", text);
    });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) noexcept {
      try {
        Dispatch(msg);
      } catch (const std::exception& e) {
        logger::Errorf("MQTT message dispatch failed: {}", e.what());
      } catch (...) {
        logger::Errorf("MQTT message dispatch failed");
      }
    });
    try {
      client_->connect(opts)->wait();
      return {};
    } catch (const std::exception& e) {
      return Fail(ConnectError(e));
    }
  }

  Status Consume(const Context& ctx, const std::vector<std::string>& topic, int split_count,
                 Handler handler) override {
    std::string filter = JoinTopic(topic, kSeparator);
    if (auto ok = CheckFilter(filter); !ok) return ok;
    if (auto err = ctx.Err()) return Fail(*err);
    auto route = std::make_shared<const Route>(Route{std::move(handler), split_count});
    std::shared_ptr<const Route> previous;
    {
      // Routed before the broker is asked, so that retained messages sent with the
      // acknowledgement find their handler.
      std::lock_guard lock(mu_);
      auto [it, inserted] = routes_.try_emplace(filter, route);
      if (!inserted) previous = std::exchange(it->second, route);
    }
    Status status;
    try {
      status = Wait(ctx, client_->subscribe(filter, kQoS));
    } catch (const std::exception& e) {
      status = Fail(FromException(e));
    }
    if (!status) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(filter);
      if (it != routes_.end() && it->second == route) {
        if (previous) it->second = previous; else routes_.erase(it);
      }
    }
    return status;
  }

  Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                 std::string_view payload) override {
    std::string name = JoinTopic(topic, kSeparator);
    if (auto ok = CheckTopicName(name); !ok) return ok;
    if (auto err = ctx.Err()) return Fail(*err);
    try {
      return Wait(ctx, client_->publish(name, payload.data(), payload.size(), kQoS, false));
    } catch (const std::exception& e) {
      return Fail(FromException(e));
    }
  }

  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    std::string filter = JoinTopic(topic, kSeparator);
    if (auto ok = CheckFilter(filter); !ok) return ok;
    if (auto err = ctx.Err()) return Fail(*err);
    Status status;
    try {
      status = Wait(ctx, client_->unsubscribe(filter));
    } catch (const std::exception& e) {
      status = Fail(FromException(e));
    }
    if (status) {
      std::lock_guard lock(mu_);
      routes_.erase(filter);
    }
    return status;
  }

  void Stopping() override { stopping_ = true; }

  void Close() {
    stopping_ = true;
    std::call_once(closed_, [this] {
      auto start = std::chrono::steady_clock::now();
      try {
        client_->disconnect(kQuiesce)->wait();
      } catch (const std::exception& e) {
        logger::Errorf("mqtt disconnect error: {}", e.what());
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      handlers_.Stop(spent < kQuiesce ? kQuiesce - spent : 0ms);
    });
  }

 private:
  // Runs on the client's thread: every matching handler gets the message on a pool thread.
  void Dispatch(const mqtt::const_message_ptr& msg) {
    if (!msg) return;
    std::vector<std::shared_ptr<const Route>> matched;
    {
      std::lock_guard lock(mu_);
      for (const auto& [filter, route] : routes_) {
        if (TopicMatches(filter, msg->get_topic())) matched.push_back(route);
      }
    }
    for (auto& route : matched) {
      (void)handlers_.Submit(
          [route, msg] { RunHandler(route, msg->get_topic(), msg->to_string()); });
    }
  }

  std::unique_ptr<mqtt::async_client> client_;
  HandlerPool handlers_{kHandlerThreads, kHandlerQueue};
  std::once_flag closed_;
  std::atomic<bool> stopping_{false};  // set once the service stops: a lost connection is logged
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Topics of the broker's own ("$SYS/...") are not matched by a leading wildcard.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t fpos = 0, tpos = 0;
  bool fmore = true, tmore = true;
  while (fmore) {
    std::string_view f = NextLevel(filter, fpos, fmore);
    if (f == "#") return true;  // also matches the parent level ("a/#" matches "a")
    if (!tmore) return false;
    std::string_view t = NextLevel(topic, tpos, tmore);
    if (f != "+" && f != t) return false;
  }
  return !tmore;
}

Result<Component<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& settings) {
  std::shared_ptr<MQTTClient> client;
  try {
    // No persistence: QoS 0 keeps nothing, and an empty client id names no directory.
    client = std::make_shared<MQTTClient>(
        std::make_unique<mqtt::async_client>(settings.DNS(), std::string()));
  } catch (const std::exception& e) {
    return Fail(FromException(e).Wrap("创建MQTT客户端错误: "));
  }
  if (auto ok = client->Connect(settings); !ok) {
    return Fail(ok.error().Wrap("创建MQTT客户端错误: "));
  }
  Cleanup cleanup = [client] { client->Close(); };
  return Component<std::shared_ptr<MQ>>{std::move(client), std::move(cleanup)};
}

}  // namespace rowlark::service::mq

#include "service/mq/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "service/logger/logger.h"

namespace rowlark::service::mq {
namespace {

constexpr char kSeparator = '.';
constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr int kConnectTimeoutSeconds = 30;
// How long the reader sleeps when nothing happens; well under the heartbeat interval.
constexpr int kIdlePollMillis = 1000;

std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t Bytes(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string ServerException(uint16_t code, amqp_bytes_t reason) {
  return fmt::format("Exception ({}) Reason: {:?}", code, Text(reason));
}

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD && r.reply.decoded) {
        auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return ServerException(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD && r.reply.decoded) {
        auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return ServerException(m->reply_code, m->reply_text);
      }
      return fmt::format("unexpected server method 0x{:08X}", r.reply.id);
    default:
      return "missing reply from the server";
  }
}

// A context value that is a text: absent or of another type counts as missing.
std::optional<std::string> TextValue(const Context& ctx, std::string_view key) {
  if (const auto* s = ctx.ValueAs<std::string>(key)) return *s;
  if (const auto* s = ctx.ValueAs<std::string_view>(key)) return std::string(*s);
  if (const auto* s = ctx.ValueAs<const char*>(key); s && *s) return std::string(*s);
  return std::nullopt;
}

// "%2F" in a vhost written for an address means "/"; an empty one is the default vhost.
std::string VHostName(const std::string& vhost) {
  if (vhost.empty()) return "/";
  std::string out;
  for (size_t i = 0; i < vhost.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (vhost[i] == '%' && i + 2 < vhost.size() && hex(vhost[i + 1]) >= 0 &&
        hex(vhost[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(vhost[i + 1]) * 16 + hex(vhost[i + 2])));
      i += 2;
    } else {
      out.push_back(vhost[i]);
    }
  }
  return out;
}

struct Delivery {
  std::string routing_key;
  std::string body;
};

// One consumer: its deliveries queue up here and its own thread hands them to the handler.
class Consumer {
 public:
  Consumer(std::string tag, int split_count, Handler handler)
      : tag_(std::move(tag)), split_count_(split_count), handler_(std::move(handler)) {}
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  void Start() { thread_ = std::thread([this] { Run(); }); }

  void Push(Delivery d) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      queue_.push_back(std::move(d));
    }
    cv_.notify_one();
  }

  // No more deliveries: the thread hands over what it already holds, then stops.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }

  bool Finished() const { return finished_.load(); }

  bool IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Waits for the thread, unless it is the caller's own; false then.
  bool Join() {
    if (!thread_.joinable()) return true;
    if (IsCurrentThread()) return false;
    thread_.join();
    return true;
  }

  const std::string& tag() const { return tag_; }
  std::string server_tag;  // the tag the server confirmed; set before Start

 private:
  void Run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) break;
        d = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        handler_(d.routing_key, SplitTopic(d.routing_key, kSeparator, split_count_), d.body);
      } catch (const std::exception& e) {
        logger::Errorf("rabbitmq message handler failed on {}: {}", d.routing_key, e.what());
      } catch (...) {
        logger::Errorf("rabbitmq message handler failed on {}", d.routing_key);
      }
    }
    finished_.store(true);
  }

  const std::string tag_;
  const int split_count_;
  const Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  bool ended_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Waits for the consumers' threads: each hands over what it already holds and ends. A thread that
// is the caller's own (a handler that ran the cleanup) cannot be joined from here; its consumer is
// kept until the process ends and its thread ends by itself once the handler returns.
void JoinAll(std::vector<std::shared_ptr<Consumer>>& consumers) {
  for (auto& c : consumers) {
    if (c->IsCurrentThread()) {
      logger::Warnf("rabbitmq consumer {} closed from its own handler", c->tag());
      static std::mutex kept_mu;
      static auto* kept = new std::vector<std::shared_ptr<Consumer>>();
      std::lock_guard lock(kept_mu);
      kept->push_back(c);
      continue;
    }
    c->Join();
  }
  consumers.clear();
}

// Longest wait for the server's answer to one publish (the caller's deadline may shorten it).
constexpr auto kConfirmWait = std::chrono::seconds(10);

class RabbitClient final : public MQ {
 public:
  RabbitClient() = default;
  RabbitClient(const RabbitClient&) = delete;
  RabbitClient& operator=(const RabbitClient&) = delete;
  ~RabbitClient() override { Close(); }

  Status Connect(const config::RabbitMQ& s) {
    if (s.Port <= 0 || s.Port > 65535) {
      return Fail(fmt::format("invalid port {}", s.Port), errors::Code::kInvalidArgument);
    }
    conn_ = amqp_new_connection();
    if (conn_ == nullptr) return Fail("cannot allocate an AMQP connection");
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return Fail("cannot allocate an AMQP socket");
    timeval timeout{kConnectTimeoutSeconds, 0};
    int rc = amqp_socket_open_noblock(socket, s.Host.c_str(), static_cast<int>(s.Port), &timeout);
    if (rc != AMQP_STATUS_OK) {
      return Fail(fmt::format("dial tcp {}:{}: {}", s.Host, s.Port, amqp_error_string2(rc)),
                  errors::Code::kUnavailable);
    }
    amqp_rpc_reply_t r = amqp_login(conn_, VHostName(s.VHost).c_str(), 0, kFrameMax,
                                    kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                    s.Username.c_str(), s.Password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      return Fail(ReplyText(r), errors::Code::kUnavailable);
    }
    int max = amqp_get_channel_max(conn_);
    channel_max_ = max <= 0 || max > 65535 ? 65535 : static_cast<uint16_t>(max);
    sockfd_ = amqp_get_sockfd(conn_);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Fail("cannot create an eventfd");
    broken_ = false;
    reader_ = std::thread([this] { ReadLoop(); });
    return {};
  }

  Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                 std::string_view payload) override {
    auto exchange = TextValue(ctx, "exchange");
    if (!exchange) return Fail("context exchange not found", errors::Code::kInvalidArgument);
    if (auto err = ctx.Err()) return Fail(*err);
    std::string key = JoinTopic(topic, kSeparator);

    std::unique_lock lock(mu_);
    auto channel = PublishChannel();
    if (!channel) return Fail(channel.error());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    int rc = amqp_basic_publish(conn_, *channel, Bytes(*exchange), Bytes(key), 0, 0, &props,
                                Bytes(payload));
    if (rc != AMQP_STATUS_OK) return Fail(Broken(amqp_error_string2(rc)));
    const uint64_t seq = ++publish_seq_;
    auto pending = std::make_shared<Confirm>();
    confirms_.emplace(seq, pending);
    AfterCall();

    // The reader settles the confirm; the lock is released while waiting.
    auto deadline = std::chrono::steady_clock::now() + kConfirmWait;
    if (auto remaining = ctx.Remaining()) {
      deadline =
          std::min(deadline,
                   std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(*remaining));
    }
    while (!pending->done) {
      if (auto err = ctx.Err()) {
        confirms_.erase(seq);
        return Fail(*err);
      }
      auto slice =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      confirmed_.wait_until(lock, slice, [&] { return pending->done; });
      if (!pending->done && std::chrono::steady_clock::now() >= deadline) {
        confirms_.erase(seq);
        return Fail("publish: no answer from the server in time", errors::Code::kTimeout);
      }
    }
    return pending->result;
  }

  Status Consume(const Context& ctx, const std::vector<std::string>& topic, int split_count,
                 Handler handler) override {
    auto queue = TextValue(ctx, "queue");
    if (!queue) return Fail("context queue not found", errors::Code::kInvalidArgument);
    auto exchange = TextValue(ctx, "exchange");
    if (!exchange) return Fail("context exchange not found", errors::Code::kInvalidArgument);
    if (auto err = ctx.Err()) return Fail(*err);
    std::string key = JoinTopic(topic, kSeparator);

    std::lock_guard lock(mu_);
    ReapConsumers();
    auto channel = OpenChannel();
    if (!channel) return Fail(channel.error());
    const uint16_t ch = *channel;
    auto fail = [&](Error e) -> Status {
      if (open_channels_.contains(ch) && !broken_) (void)CloseChannel(ch);
      AfterCall();
      return Fail(std::move(e));
    };

    amqp_queue_declare(conn_, ch, Bytes(*queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/1, amqp_empty_table);
    if (auto ok = Check(ch); !ok) return fail(ok.error());
    amqp_exchange_declare(conn_, ch, Bytes(*exchange), amqp_cstring_bytes("topic"),
                          /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                          amqp_empty_table);
    if (auto ok = Check(ch); !ok) return fail(ok.error());
    amqp_queue_bind(conn_, ch, Bytes(*queue), Bytes(*exchange), Bytes(key), amqp_empty_table);
    if (auto ok = Check(ch); !ok) return fail(ok.error());
    amqp_basic_qos(conn_, ch, 0, 1, /*global=*/0);
    if (auto ok = Check(ch); !ok) return fail(ok.error());

    auto consumer = std::make_shared<Consumer>(key, split_count, std::move(handler));
    amqp_basic_consume_ok_t* consumed =
        amqp_basic_consume(conn_, ch, Bytes(*queue), Bytes(key), /*no_local=*/0, /*no_ack=*/1,
                           /*exclusive=*/0, amqp_empty_table);
    if (auto ok = Check(ch); !ok) return fail(ok.error());
    consumer->server_tag = consumed ? Text(consumed->consumer_tag) : key;
    consumer->Start();
    consumers_[ch] = std::move(consumer);
    AfterCall();
    return {};
  }

  Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    if (auto err = ctx.Err()) return Fail(*err);
    std::string tag = JoinTopic(topic, kSeparator);
    std::lock_guard lock(mu_);
    if (broken_) return Fail(BrokenError());
    std::vector<uint16_t> channels;
    for (const auto& [ch, consumer] : consumers_) {
      if (consumer->tag() == tag) channels.push_back(ch);
    }
    for (uint16_t ch : channels) {
      // The cancel goes on the channel that carries the consumer, without waiting for the
      // answer; the channel is closed behind it and freed when the server confirms.
      amqp_basic_cancel_t cancel{Bytes(consumers_[ch]->server_tag), /*nowait=*/1};
      int rc = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel);
      if (rc == AMQP_STATUS_OK) {
        amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes(""), 0, 0};
        rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
      }
      if (rc != AMQP_STATUS_OK) return Fail(Broken(amqp_error_string2(rc)));
      closing_.insert(ch);
      RetireConsumer(ch);
    }
    Wake();
    return {};
  }

  // Closes the connection once; later calls of any operation fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      stopping_.store(true);
      Wake();
    }
    if (reader_.joinable()) reader_.join();
    std::vector<std::shared_ptr<Consumer>> ending;
    {
      std::lock_guard lock(mu_);
      if (conn_ != nullptr && wake_fd_ >= 0) {
        if (broken_) {
          logger::Errorf("rabbitmq close error: {}", BrokenError().Message());
        } else {
          amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
          if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            logger::Errorf("rabbitmq close error: {}", ReplyText(r));
          }
        }
      }
      if (!broken_) (void)Broken("connection closed");
      if (conn_ != nullptr) amqp_destroy_connection(conn_);
      conn_ = nullptr;
      if (wake_fd_ >= 0) ::close(wake_fd_);
      wake_fd_ = -1;
      ending.swap(retired_);
    }
    JoinAll(ending);
  }

 private:
  Error BrokenError() const {
    return Error(fmt::format("amqp connection is closed: {}", broken_reason_),
                 errors::Code::kUnavailable);
  }

  // The connection is unusable from here on; every consumer ends. Returns the error to report.
  Error Broken(std::string reason) {
    if (!broken_) {
      if (!stopping_.load()) logger::Errorf("rabbitmq connection lost: {}", reason);
      broken_ = true;
      broken_reason_ = reason;
      FailConfirms(reason);
      for (auto& [ch, consumer] : consumers_) {
        consumer->End();
        retired_.push_back(consumer);
      }
      consumers_.clear();
      Wake();
    }
    return Error(std::move(reason), errors::Code::kUnavailable);
  }

  void Wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // After a call that read from the socket: frames for other channels may wait in the buffer,
  // which the reader's poll cannot see.
  void AfterCall() {
    if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
    Wake();
  }

  Result<uint16_t> OpenChannel() {
    if (broken_) return Fail(BrokenError());
    uint16_t ch = 0;
    // Numbers are handed out round the range rather than lowest-first, so that a late reply
    // meant for a channel just closed never lands on its successor.
    for (uint32_t tries = 0; tries < channel_max_; ++tries) {
      uint16_t candidate = next_channel_;
      next_channel_ = next_channel_ >= channel_max_ ? 1 : next_channel_ + 1;
      if (!open_channels_.contains(candidate)) {
        ch = candidate;
        break;
      }
    }
    if (ch == 0) return Fail("no free AMQP channel", errors::Code::kUnavailable);
    open_channels_.insert(ch);
    amqp_channel_open(conn_, ch);
    if (auto ok = Check(ch); !ok) {
      open_channels_.erase(ch);
      return Fail(ok.error());
    }
    return ch;
  }

  // The channel all publishes share (they take turns under the lock), in confirm mode so that the
  // server's answer to each publish can be awaited. Reopened after the server closed it.
  Result<uint16_t> PublishChannel() {
    if (publish_channel_ != 0 && open_channels_.contains(publish_channel_) && !broken_) {
      return publish_channel_;
    }
    publish_channel_ = 0;
    auto channel = OpenChannel();
    if (!channel) return channel;
    amqp_confirm_select(conn_, *channel);
    if (auto ok = Check(*channel); !ok) {
      if (open_channels_.contains(*channel) && !broken_) (void)CloseChannel(*channel);
      return Fail(ok.error());
    }
    publish_channel_ = *channel;
    publish_seq_ = 0;
    return publish_channel_;
  }

  // Settles the publishes waiting on the publish channel: an ack or nack up to `tag` (or only
  // `tag`).
  void Settle(uint64_t tag, bool multiple, bool accepted) {
    auto end = multiple ? confirms_.upper_bound(tag) : confirms_.find(tag);
    auto begin = multiple ? confirms_.begin() : end;
    if (!multiple) {
      if (end == confirms_.end()) return;
      end = std::next(end);
    }
    for (auto it = begin; it != end;) {
      it->second->done = true;
      if (!accepted) {
        it->second->result = Fail("publish not accepted by the server", errors::Code::kUnavailable);
      }
      it = confirms_.erase(it);
    }
    confirmed_.notify_all();
  }

  // Every publish still waiting fails with `reason`.
  void FailConfirms(const std::string& reason) {
    for (auto& [seq, pending] : confirms_) {
      pending->done = true;
      pending->result = Fail(reason, errors::Code::kUnavailable);
    }
    confirms_.clear();
    confirmed_.notify_all();
  }

  Status CloseChannel(uint16_t ch) {
    amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      ForgetChannel(ch);
      return {};
    }
    return CheckReply(r, ch);
  }

  Status Check(uint16_t ch) { return CheckReply(amqp_get_rpc_reply(conn_), ch); }

  // Turns an RPC's reply into a status, answering a close from the server on the way.
  Status CheckReply(const amqp_rpc_reply_t& r, uint16_t ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_SERVER_EXCEPTION: {
        std::string text = ReplyText(r);
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_channel_close_ok_t ok{};
          int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          ForgetChannel(ch, text);
          if (rc != AMQP_STATUS_OK) (void)Broken(amqp_error_string2(rc));
          return Fail(text);
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t ok{};
          (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        }
        return Fail(Broken(text));
      }
      default:
        return Fail(Broken(ReplyText(r)));
    }
  }

  void ForgetChannel(uint16_t ch, const std::string& reason = "channel closed") {
    if (ch == publish_channel_) {
      FailConfirms(reason);
      publish_channel_ = 0;
    }
    open_channels_.erase(ch);
    closing_.erase(ch);
    RetireConsumer(ch);
  }

  void RetireConsumer(uint16_t ch) {
    auto it = consumers_.find(ch);
    if (it == consumers_.end()) return;
    it->second->End();
    retired_.push_back(std::move(it->second));
    consumers_.erase(it);
  }

  void ReapConsumers() {
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Finished() && !(*it)->IsCurrentThread() && (*it)->Join()) {
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Owns the socket between calls: reads whatever arrives, keeps heartbeats going, and hands
  // deliveries to their consumers. Ends when the connection closes or breaks.
  void ReadLoop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_.load() || broken_) return;
        Pump();
        if (broken_) return;
      }
      pollfd fds[2] = {{sockfd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, kIdlePollMillis) > 0 && (fds[1].revents & POLLIN)) {
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  void Pump() {
    for (;;) {
      amqp_frame_t frame;
      timeval immediately{0, 0};
      int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &immediately);
      if (rc == AMQP_STATUS_TIMEOUT) return;
      if (rc != AMQP_STATUS_OK) {
        (void)Broken(amqp_error_string2(rc));
        return;
      }
      HandleFrame(frame);
      if (broken_) return;
      amqp_maybe_release_buffers(conn_);
    }
  }

  void HandleFrame(const amqp_frame_t& frame) {
    // Content frames outside a delivery belong to a delivery already dropped.
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const uint16_t ch = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
        std::string key = Text(d->routing_key);
        amqp_message_t msg;
        amqp_rpc_reply_t r = amqp_read_message(conn_, ch, &msg, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          (void)Broken(ReplyText(r));
          return;
        }
        std::string body = Text(msg.body);
        amqp_destroy_message(&msg);
        if (auto it = consumers_.find(ch); it != consumers_.end()) {
          it->second->Push(Delivery{std::move(key), std::move(body)});
        }
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* c = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        std::string text = ServerException(c->reply_code, c->reply_text);
        // A refused publish closes the publish channel; its caller gets the reason.
        if (ch != publish_channel_)
          logger::Warnf("rabbitmq channel {} closed by the server: {}", ch, text);
        amqp_channel_close_ok_t ok{};
        int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        ForgetChannel(ch, text);
        if (rc != AMQP_STATUS_OK) (void)Broken(amqp_error_string2(rc));
        return;
      }
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        if (closing_.contains(ch)) ForgetChannel(ch);
        return;
      case AMQP_BASIC_ACK_METHOD:
      case AMQP_BASIC_NACK_METHOD: {
        if (ch != publish_channel_) return;
        // Both records start with the tag and the "multiple" flag.
        auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
        Settle(ack->delivery_tag, ack->multiple != 0,
               frame.payload.method.id == AMQP_BASIC_ACK_METHOD);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        // The server ended the consumer (its queue was deleted): the channel goes with it.
        if (!consumers_.contains(ch)) return;
        RetireConsumer(ch);
        amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes(""), 0, 0};
        int rc = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
        if (rc != AMQP_STATUS_OK) (void)Broken(amqp_error_string2(rc));
        closing_.insert(ch);
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string reason = ServerException(c->reply_code, c->reply_text);
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        (void)Broken(std::move(reason));
        return;
      }
      default:
        return;
    }
  }

  std::mutex mu_;  // guards everything below and every use of conn_
  amqp_connection_state_t conn_ = nullptr;
  int sockfd_ = -1;
  int wake_fd_ = -1;
  bool broken_ = true;
  bool closed_ = false;
  std::string broken_reason_ = "not connected";
  uint16_t channel_max_ = 0;
  uint16_t next_channel_ = 1;
  std::set<uint16_t> open_channels_;
  std::set<uint16_t> closing_;  // close sent from here, confirmation not yet read
  uint16_t publish_channel_ = 0;
  uint64_t publish_seq_ = 0;    // publishes sent on publish_channel_
  struct Confirm {
    bool done = false;
    Status result;
  };
  std::map<uint64_t, std::shared_ptr<Confirm>>
      confirms_;                       // publishes awaiting the server, by number
  std::condition_variable confirmed_;  // a confirm settled
  std::map<uint16_t, std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> retired_;  // ended; threads joined later
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace

Result<Component<std::shared_ptr<MQ>>> NewRabbit(const config::RabbitMQ& settings) {
  auto client = std::make_shared<RabbitClient>();
  if (auto ok = client->Connect(settings); !ok) {
    return Fail(ok.error().Wrap("创建AMQP客户端错误: "));
  }
  Cleanup cleanup = [client] { client->Close(); };
  return Component<std::shared_ptr<MQ>>{std::move(client), std::move(cleanup)};
}

}  // namespace rowlark::service::mq

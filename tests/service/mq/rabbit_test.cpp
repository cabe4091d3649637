// Against a real RabbitMQ (ROWLARK_AMQP_HOST/PORT/USER/PASSWORD). Broker state is checked from
// the outside with a separate plain connection (passive declarations).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "brokers.h"
#include "service/mq/mq.h"

namespace rowlark::service::mq {
namespace {

using namespace std::chrono_literals;
using testing::AmqpSettings;
using testing::Env;
using testing::Inbox;
using testing::Into;
using testing::UniqueName;
using Parts = std::vector<std::string>;

// A plain connection that asks the broker what exists.
class Inspector {
 public:
  // Connects and logs in once; `ok_` becomes true only if both steps succeed, and the login is
  // skipped when the socket does not open. The heartbeat argument is 0, which turns heartbeats
  // off, so this connection can sit idle through the long tests.
  Inspector() {
    auto s = AmqpSettings();
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(socket, s.Host.c_str(), static_cast<int>(s.Port)) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, s.Username.c_str(),
                     s.Password.c_str()).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Inspector() {
    // The closing handshake makes sense only on a connection that logged in, but the state object
    // has to be freed in either case.
    if (ok_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // A passive declare creates nothing: the broker confirms a queue that exists and answers with a
  // channel error when it does not.
  bool QueueExists(const std::string& name) {
    return OnFreshChannel([&](amqp_channel_t ch) {
      amqp_queue_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), 1, 0, 0, 0, amqp_empty_table);
    });
  }
  // Passive as well, so the exchange type is given only because the call demands one; it is not
  // compared.
  bool ExchangeExists(const std::string& name) {
    return OnFreshChannel([&](amqp_channel_t ch) {
      amqp_exchange_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"),
                            1, 0, 0, 0, amqp_empty_table);
    });
  }
  // True when the broker accepts an exchange of this kind and durability under `name`
  // (an existing one of another kind is refused).
  bool ExchangeIs(const std::string& name, const char* type, bool durable) {
    // This declare is not passive: a free name gets a new exchange, so a true result does not
    // prove that it was there before.
    return OnFreshChannel([&](amqp_channel_t ch) {
      amqp_exchange_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type),
                            0, durable, 0, 0, amqp_empty_table);
    });
  }
  // The two zeros switch off the if-unused and if-empty conditions, so the queue goes even while
  // it has a consumer or messages.
  bool DeleteQueue(const std::string& name) {
    return OnFreshChannel([&](amqp_channel_t ch) {
      amqp_queue_delete(conn_, ch, amqp_cstring_bytes(name.c_str()), 0, 0);
    });
  }
  // Like ExchangeIs, this creates the queue when the name is free.
  // BrokerRefusalsComeBackAndTheConnectionCarriesOn relies on that to set up a queue with other
  // properties.
  bool QueueIs(const std::string& name, bool durable, bool auto_delete) {
    return OnFreshChannel([&](amqp_channel_t ch) {
      amqp_queue_declare(conn_, ch, amqp_cstring_bytes(name.c_str()), 0, durable, 0, auto_delete,
                         amqp_empty_table);
    });
  }

 private:
  // Runs one question on a channel of its own, because the broker answers a refused declare by
  // closing the channel, and later questions must not depend on it. The callback only sends the
  // request; the outcome is read here from the connection's last reply.
  template <typename F>
  bool OnFreshChannel(F&& call) {
    amqp_channel_t ch = ++channel_;
    amqp_channel_open(conn_, ch);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    call(ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
      return true;
    }
    // A close sent by the broker must be acknowledged before the channel counts as finished. The
    // connection itself stays usable, so a "no" does not spoil the next question.
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    return false;
  }

  amqp_connection_state_t conn_;
  // Incremented before use, so the first channel is 1; AMQP keeps channel 0 for the connection
  // itself.
  amqp_channel_t channel_ = 0;
  bool ok_ = false;
};

// A TCP relay to the broker that the test can cut, as a failing network would.
class Relay {
 public:
  // Binds to port 0 to let the system choose a free port, then reads the chosen number back with
  // getsockname. The thread starts last, once the listener and the port are set.
  explicit Relay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The flag has to be set before the join, or Run would keep looping. The listener is closed only
  // after the join because Run polls it.
  ~Relay() {
    Cut();
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Only sets the flag and returns at once. Run notices it after its current poll, which lasts at
  // most 50 ms, so traffic can still pass for a moment.
  void Cut() { cut_.store(true); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // Serves a single client: waits for it, connects to the broker on its behalf and copies bytes
  // both ways until the cut.
  void Run() {
    pollfd accept_fd{listener_, POLLIN, 0};
    // The short timeout lets the loop look at the flag even if no client ever connects, so the
    // destructor is not left waiting.
    while (!cut_.load() && ::poll(&accept_fd, 1, 50) <= 0) {}
    if (cut_.load()) return;
    int client = ::accept(listener_, nullptr, nullptr);
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(upstream_port_);
    ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // With the client at 0 and the broker at 1, `1 - i` below is the opposite side.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    while (!cut_.load()) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are let through too, since the read then reports them as zero or
        // less.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream, a failed read or an incomplete write on either side ends the relay for
        // both, so no stream goes on with bytes missing.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, n) != n) cut_.store(true);
      }
    }
    ::close(client);
    ::close(server);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the relay's thread reads it.
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// Gives each test its own connection, a unique root for queue names and keys, and an exchange
// named after it. The inspector is a member, so it has connected before SetUp runs and sees the
// broker independently of the client being tested.
class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The MQTT settings point at a port where no broker is expected, so picking the wrong client
    // would fail here.
    auto mq = NewMQ(config::MQ{"rabbit", ""}, config::MQTT{"127.0.0.1", 1, "", ""}, AmqpSettings());
    ASSERT_TRUE(mq) << mq.error().Message();
    mq_ = mq->component;
    cleanup_ = mq->cleanup;
    root_ = UniqueName("rl");
    exchange_ = root_ + "-e";
    ASSERT_TRUE(inspector_.ok()) << "inspection connection failed";
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }
  // An empty name leaves that value out of the context altogether, which is how the tests produce
  // calls with a missing queue or exchange.
  Context With(const std::string& queue, const std::string& exchange) const {
    Context ctx = Context::Background();
    if (!queue.empty()) ctx = ctx.WithValue("queue", queue);
    if (!exchange.empty()) ctx = ctx.WithValue("exchange", exchange);
    return ctx;
  }

  std::shared_ptr<MQ> mq_;
  Cleanup cleanup_;
  std::string root_, exchange_;
  Inspector inspector_;
};

TEST_F(RabbitTest, RoundTripUsesTheJoinedRoutingKeySplitByTheConsumersCount) {
  struct Case {
    std::string leaf;
    int split;
    size_t parts;  // "<root>.<leaf>.b.c" split
  } cases[] = {{"two", 2, 2}, {"none", 0, 0}, {"all", -1, 4}};
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : cases) {
    inboxes.push_back(std::make_unique<Inbox>());
    // Each consumer gets a queue of its own; consumers sharing one would divide the messages
    // between them. Publishing needs only the exchange.
    ASSERT_TRUE(mq_->Consume(With(root_ + c.leaf, exchange_), {root_, c.leaf, "b", "c"}, c.split,
                             Into(*inboxes.back())));
  }
  for (const auto& c : cases) {
    Status st = mq_->Publish(With("", exchange_), {root_, c.leaf, "b", "c"}, "body-" + c.leaf);
    ASSERT_TRUE(st) << st.error().Message();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = inboxes[i]->WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << cases[i].leaf;
    std::string key = root_ + "." + cases[i].leaf + ".b.c";
    EXPECT_EQ(got[0].topic, key);
    EXPECT_EQ(got[0].payload, "body-" + cases[i].leaf);
    // This compares with SplitTopic itself, so the part count and the literal check after the loop
    // pin down what the split really gives: "<root>.two.b.c" with 2 becomes the root and
    // "two.b.c".
    EXPECT_EQ(got[0].parts, SplitTopic(key, '.', cases[i].split));
    EXPECT_EQ(got[0].parts.size(), cases[i].parts);
  }
  EXPECT_EQ(inboxes[0]->Snapshot()[0].parts, (Parts{root_, "two.b.c"}));
}

TEST_F(RabbitTest, ConsumeDeclaresADurableAutoDeleteQueueAndADurableTopicExchange) {
  const std::string queue = root_ + "-q1";
  ASSERT_TRUE(mq_->Consume(With(queue, exchange_), {root_, "k"}, -1, [](auto&, auto&, auto&) {}));
  // The passive check comes first because QueueIs would create a missing queue and then agree with
  // it.
  EXPECT_TRUE(inspector_.QueueExists(queue));
  EXPECT_TRUE(inspector_.QueueIs(queue, /*durable=*/true, /*auto_delete=*/true));
  EXPECT_FALSE(inspector_.QueueIs(queue, /*durable=*/false, /*auto_delete=*/false));
  EXPECT_TRUE(inspector_.ExchangeIs(exchange_, "topic", /*durable=*/true));
  EXPECT_FALSE(inspector_.ExchangeIs(exchange_, "direct", /*durable=*/true));
}

TEST_F(RabbitTest, TopicPatternsRouteAsAmqpDefines) {
  Inbox star, hash;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-star", exchange_), {root_, "*"}, -1, Into(star)));
  ASSERT_TRUE(mq_->Consume(With(root_ + "-hash", exchange_), {root_, "#"}, -1, Into(hash)));
  // "*" stands for exactly one word, so only the first key fits it; "#" also takes the two words
  // of the second. The third key has a different first word and fits neither.
  for (const Parts& key : {Parts{root_, "a"}, Parts{root_, "a", "b"}, Parts{root_ + "x", "a"}}) {
    ASSERT_TRUE(mq_->Publish(With("", exchange_), key, "m"));
  }
  hash.WaitFor(2);
  std::this_thread::sleep_for(300ms);
  std::multiset<std::string> star_keys, hash_keys;
  for (const auto& m : star.Snapshot()) star_keys.insert(m.topic);
  for (const auto& m : hash.Snapshot()) hash_keys.insert(m.topic);
  EXPECT_EQ(star_keys, (std::multiset<std::string>{root_ + ".a"}));
  EXPECT_EQ(hash_keys, (std::multiset<std::string>{root_ + ".a", root_ + ".a.b"}));
}

TEST_F(RabbitTest, UnSubscriptionStopsDeliveryAndLetsTheQueueGo) {
  Inbox gone, sentinel;
  const std::string queue = root_ + "-gone";
  ASSERT_TRUE(mq_->Consume(With(queue, exchange_), {root_, "gone"}, -1, Into(gone)));
  ASSERT_TRUE(mq_->Consume(With(root_ + "-sentinel", exchange_), {root_, "sentinel"}, -1, Into(sentinel)));
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "gone"}, "before"));
  ASSERT_EQ(gone.WaitFor(1).size(), 1u);

  // The key alone identifies the consumer; the context carries neither queue nor exchange.
  ASSERT_TRUE(mq_->UnSubscription(Context::Background(), {root_, "gone"}));
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "gone"}, "after"));
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "sentinel"}, "done"));
  ASSERT_EQ(sentinel.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(300ms);
  auto got = gone.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "before");
  // The queue was deleted with its last consumer.
  bool exists = true;
  // The broker removes the queue in its own time, so this asks up to 20 times, 100 ms apart, and
  // keeps the last answer in `exists`.
  for (int i = 0; i < 20 && (exists = inspector_.QueueExists(queue)); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(exists);
  // The other consumer and the connection carry on.
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "sentinel"}, "again"));
  // The count is a total: "done" from before and "again" make 2.
  EXPECT_EQ(sentinel.WaitFor(2).size(), 2u);
}

TEST_F(RabbitTest, CallsWithoutTheContextValuesFailBeforeAnythingIsDeclared) {
  const std::string queue = root_ + "-never";
  const Handler ignore = [](auto&, auto&, auto&) {};
  struct Case {
    const char* what;
    Context ctx;
    bool publish;
    // With both values missing the expected message names the queue, so that one is looked up
    // first. The number 42 as exchange gives the same message as no exchange at all.
    const char* want;
  } cases[] = {
      {"publish without exchange", With(queue, ""), true, "context exchange not found"},
      {"consume without queue", With("", exchange_), false, "context queue not found"},
      {"consume without exchange", With(queue, ""), false, "context exchange not found"},
      {"consume with neither", With("", ""), false, "context queue not found"},
      {"exchange that is not a text", Context::Background().WithValue("queue", queue).WithValue("exchange", 42),
       false, "context exchange not found"},
  };
  for (const auto& c : cases) {
    Status st = c.publish ? mq_->Publish(c.ctx, {root_, "x"}, "m") : mq_->Consume(c.ctx, {root_, "x"}, -1, ignore);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
  }
  // Both questions are passive, so asking does not create what should be absent.
  EXPECT_FALSE(inspector_.QueueExists(queue));
  EXPECT_FALSE(inspector_.ExchangeExists(exchange_));
}

TEST_F(RabbitTest, BrokerRefusalsComeBackAndTheConnectionCarriesOn) {
  Status st = mq_->Publish(With("", root_ + "-no-such-exchange"), {root_, "x"}, "m");
  ASSERT_FALSE(st);
  // 404 is AMQP's not-found code. Finding it here shows that Publish hands the broker's refusal
  // back to its caller.
  EXPECT_NE(st.error().Message().find("404"), std::string::npos) << st.error().Message();

  // A queue that exists with other properties cannot be declared again.
  ASSERT_TRUE(inspector_.QueueIs(root_ + "-plain", /*durable=*/false, /*auto_delete=*/false));
  st = mq_->Consume(With(root_ + "-plain", exchange_), {root_, "x"}, -1, [](auto&, auto&, auto&) {});
  ASSERT_FALSE(st);
  // 406 is AMQP's precondition-failed code: Consume asks for a durable, auto-delete queue, while
  // the existing one is neither.
  EXPECT_NE(st.error().Message().find("406"), std::string::npos) << st.error().Message();

  Inbox inbox;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-ok", exchange_), {root_, "ok"}, -1, Into(inbox)));
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "ok"}, "fine"));
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST_F(RabbitTest, QueueDeletedUnderAConsumerLeavesTheRestWorking) {
  Inbox dropped, other;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-dropped", exchange_), {root_, "dropped"}, -1, Into(dropped)));
  ASSERT_TRUE(mq_->Consume(With(root_ + "-other", exchange_), {root_, "other"}, -1, Into(other)));
  ASSERT_TRUE(inspector_.DeleteQueue(root_ + "-dropped"));
  // Leaves time for the broker's notice of the lost queue to reach the client before the next
  // publishes.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "other"}, std::to_string(i)));
  }
  EXPECT_EQ(other.WaitFor(3).size(), 3u);
  // Unsubscribing a key whose queue has already vanished still counts as success.
  EXPECT_TRUE(mq_->UnSubscription(Context::Background(), {root_, "dropped"}));
  // Consuming the same key again declares the queue anew.
  ASSERT_TRUE(mq_->Consume(With(root_ + "-dropped", exchange_), {root_, "dropped"}, -1, Into(dropped)));
  ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "dropped"}, "back"));
  EXPECT_EQ(dropped.WaitFor(1).size(), 1u);
}

TEST_F(RabbitTest, OneConsumersHandlerCallsComeOneAtATimeInOrder) {
  std::atomic<int> running{0}, overlaps{0};
  std::mutex mu;
  std::vector<std::string> order;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-seq", exchange_), {root_, "seq"}, -1,
                           [&](auto&, auto&, const std::string& body) {
                             // fetch_add returns the value before the increment, so anything but 0
                             // means another call is still inside. The sleep that follows widens
                             // the window in which an overlap would show.
                             if (running.fetch_add(1) != 0) overlaps++;
                             std::this_thread::sleep_for(1ms);
                             {
                               std::lock_guard lock(mu);
                               order.push_back(body);
                             }
                             running.fetch_sub(1);
                           }));
  const int n = 40;
  // All messages come from one thread, so the order they should arrive in is well defined.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(mq_->Publish(With("", exchange_), {root_, "seq"}, std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    {
      // The lock is released before the sleep; holding it would block the handler that the loop is
      // waiting for.
      std::lock_guard lock(mu);
      if (order.size() == n) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], std::to_string(i));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(RabbitTest, ConcurrentPublishesAllArrive) {
  Inbox inbox;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-many", exchange_), {root_, "many"}, -1, Into(inbox)));
  const int threads = 4, each = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        if (!mq_->Publish(With("", exchange_), {root_, "many"}, std::to_string(t) + ":" + std::to_string(i))) failures++;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = inbox.WaitFor(threads * each);
  // Payloads such as "3:49" are unique, so a set of 4 * 50 = 200 entries means that none was lost,
  // and a duplicate cannot stand in for a missing one.
  std::set<std::string> distinct;
  for (const auto& m : got) distinct.insert(m.payload);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * each));
}

TEST_F(RabbitTest, IdleConnectionOutlivesTheHeartbeatTimeout) {
  // The server drops a connection that misses two 10-second heartbeats; nothing is sent here
  // meanwhile, so only the client's own heartbeats keep it.
  Inbox inbox;
  ASSERT_TRUE(mq_->Consume(With(root_ + "-idle", exchange_), {root_, "idle"}, -1, Into(inbox)));
  // 25 seconds is more than the two missed heartbeats of 10 seconds that the server allows.
  std::this_thread::sleep_for(25s);
  Status st = mq_->Publish(With("", exchange_), {root_, "idle"}, "still here");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
}

TEST(RabbitConnectionLost, CallsFailAndTheCleanupStillRuns) {
  config::RabbitMQ settings = AmqpSettings();
  // Declared before `mq`, so it is destroyed after it and the client never outlives its route to
  // the broker. The settings are then pointed at the relay's port.
  Relay relay(static_cast<int>(settings.Port));
  settings.Port = relay.port();
  auto mq = NewMQ(config::MQ{"rabbit", ""}, config::MQTT{}, settings);
  ASSERT_TRUE(mq) << mq.error().Message();
  const std::string root = UniqueName("rl");
  Context ctx = Context::Background().WithValue("queue", root + "-q").WithValue("exchange", root + "-e");
  Inbox inbox;
  ASSERT_TRUE(mq->component->Consume(ctx, {root, "k"}, -1, Into(inbox)));
  ASSERT_TRUE(mq->component->Publish(ctx, {root, "k"}, "before"));
  // Shows that the route through the relay works, so that the failures below come from the cut.
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u);

  relay.Cut();
  Status st;
  // The cut takes effect with a delay, so early publishes may still succeed. The loop stops at the
  // first failure or after 50 tries, about 5 seconds, and `st` keeps the last result.
  for (int i = 0; i < 50 && (st = mq->component->Publish(ctx, {root, "k"}, "after")); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(st) << "publishes kept succeeding on a cut connection";
  EXPECT_FALSE(mq->component->Consume(ctx, {root, "k2"}, -1, Into(inbox)));
  // Must return even though the connection it closes is already dead.
  mq->cleanup();
  EXPECT_EQ(inbox.Snapshot().size(), 1u);
}

TEST(RabbitConnect, WrongPasswordFailsWithTheStartMessageAndDoesNotShowThePassword) {
  config::RabbitMQ s = AmqpSettings();
  s.Password = "not-the-password";
  auto mq = NewMQ(config::MQ{"RABBIT", ""}, config::MQTT{}, s);
  ASSERT_FALSE(mq);
  EXPECT_TRUE(mq.error().Message().starts_with("创建AMQP客户端错误: ")) << mq.error().Message();
  EXPECT_EQ(mq.error().Message().find("not-the-password"), std::string::npos);

  s = AmqpSettings();
  // An unreachable broker has to give the same opening words as a refused login.
  s.Port = 1;
  mq = NewMQ(config::MQ{"Rabbit", ""}, config::MQTT{}, s);
  ASSERT_FALSE(mq);
  EXPECT_TRUE(mq.error().Message().starts_with("创建AMQP客户端错误: ")) << mq.error().Message();
}

TEST(RabbitConnect, TypeIsMatchedWithoutRegardToCase) {
  // The MQTT settings point nowhere: only a RabbitMQ connection can succeed.
  for (const char* type : {"rabbit", "RABBIT", "Rabbit"}) {
    auto mq = NewMQ(config::MQ{type, ""}, config::MQTT{"127.0.0.1", 1, "", ""}, AmqpSettings());
    ASSERT_TRUE(mq) << type << ": " << mq.error().Message();
    mq->cleanup();
  }
  // Any other type, even "rabbitmq", leads to the MQTT client, so the match is on the whole word.
  // Its connection fails on port 1, and the message's opening words tell which client was tried.
  for (const char* type : {"", "mqtt", "rabbitmq"}) {
    auto mq = NewMQ(config::MQ{type, ""}, config::MQTT{"127.0.0.1", 1, "", ""}, AmqpSettings());
    ASSERT_FALSE(mq) << type;
    EXPECT_TRUE(mq.error().Message().starts_with("创建MQTT客户端错误: ")) << mq.error().Message();
  }
}

}  // namespace
}  // namespace rowlark::service::mq

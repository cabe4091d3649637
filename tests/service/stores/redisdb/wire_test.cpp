// Hash slots, reply decoding and the cluster's protocol texts, without a server.
#include "service/stores/redisdb/wire.h"

#include <gtest/gtest.h>

#include "service/stores/redisdb/command.h"
#include "service/stores/redisdb/reply.h"

namespace rowlark::service::stores::redisdb {
namespace {

using errors::Code;

// A tag runs from the first opening brace to the first closing brace after it. "foo{bar}{zap}"
// therefore lands on 5061, the slot of "bar", and "{user1000}.following" hashes just "user1000".
// Keys that share a tag share a slot, which multi-key commands in a cluster depend on.
TEST(KeySlotTest, MatchesTheServersSlots) {
  // Expected values as answered by CLUSTER KEYSLOT of redis-server 7.
  const std::vector<std::pair<std::string, int>> cases = {
      {"foo", 12182},          {"bar", 5061},    {"hello", 866},
      {"123456789", 12739},    {"", 0},          {"{user1000}.following", 3443},
      {"foo{bar}{zap}", 5061},  // only the first tag counts
      {"foo{}{bar}", 8363},     // an empty first tag: the whole key
      {"foo{{bar}}zap", 4015},  // the tag is "{bar"
      {"{}", 15257},           {"a{b}c}", 3300}, {"中文", 13257},
  };
  for (const auto& [key, slot] : cases) EXPECT_EQ(KeySlot(key), slot) << key;
  // 0x31C3 is 12739, the slot listed above for the same text: the slot is the checksum modulo
  // 16384, and this one is already below that.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
}

TEST(ParseReplyTest, DecodesEveryKind) {
  // The binary case passes its length, 11, because the literal holds a NUL: 4 bytes of header, 5
  // of data and 2 of line end. The data contains a line end itself, so the reader must go by the
  // length and not search for "\r\n". A length of -1 means nil for strings and arrays alike, while
  // 0 is an empty value.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"+OK\r\n", Reply::Status("OK")},
      {"-ERR bad\r\n", Reply::Err("ERR bad")},
      {":-42\r\n", Reply::Integer(-42)},
      {std::string("$5\r\na\r\nb\0\r\n", 11), Reply::String(std::string("a\r\nb\0", 5))},
      {"$0\r\n\r\n", Reply::String("")},
      {"$-1\r\n", Reply::Nil()},
      {"*-1\r\n", Reply::Nil()},
      {"*0\r\n", Reply::Array({})},
      {"*3\r\n$1\r\nx\r\n$-1\r\n*1\r\n:1\r\n",
       Reply::Array({Reply::String("x"), Reply::Nil(), Reply::Array({Reply::Integer(1)})})},
  };
  for (const auto& [wire, want] : cases) {
    auto got = ParseReply(wire);
    ASSERT_TRUE(got.has_value()) << wire << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << wire;
  }
}

TEST(ParseReplyTest, RefusesBrokenInput) {
  // In order: no input, a string announcing 5 bytes with 4 left in the input, a second reply after
  // a complete one, an unknown type byte, and an integer with a stray letter. The third matters
  // because leftover bytes would otherwise be lost silently.
  for (std::string_view wire : {"", "$5\r\nab\r\n", "+OK\r\n+OK\r\n", "?what\r\n", ":12x\r\n"}) {
    auto got = ParseReply(wire);
    EXPECT_FALSE(got.has_value()) << wire;
  }
}

TEST(DecodeTest, NilAndErrorReplies) {
  auto nil = AsString(Reply::Nil());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "redis: nil");
  EXPECT_EQ(nil.error().code(), Code::kNil);
  // Callers tell a missing key from a failure through IsNil, so the decoders for strings, integers
  // and maps must all yield this same error.
  EXPECT_TRUE(IsNil(nil.error()));
  EXPECT_TRUE(IsNil(AsInteger(Reply::Nil()).error()));
  EXPECT_TRUE(IsNil(AsStringMap(Reply::Nil()).error()));

  auto wrong = AsString(Reply::Err("WRONGTYPE Operation against a key"));
  ASSERT_FALSE(wrong.has_value());
  // The server's text is passed on unchanged, without a prefix, so its leading code word stays
  // usable for classification.
  EXPECT_EQ(wrong.error().Message(), "WRONGTYPE Operation against a key");
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_FALSE(AsStatus(Reply::Err("ERR x")).has_value());
  // Unlike the other decoders in this test, AsStatus takes a nil reply as a value and not as an
  // error.
  EXPECT_TRUE(AsStatus(Reply::Nil()).has_value());
  // A server error that merely reads "redis: nil" is not the nil reply.
  EXPECT_FALSE(IsNil(Error("redis: nil")));
}

TEST(DecodeTest, TruthValues) {
  // Nil counts as false here, not as an error: SET with NX answers nil when the key already
  // exists, and the caller gets a plain "not set".
  const std::vector<std::pair<Reply, bool>> cases = {
      {Reply::Integer(1), true},
      {Reply::Integer(0), false},
      {Reply::Status("OK"), true},
      {Reply::Nil(), false},  // SET ... NX
  };
  for (const auto& [reply, want] : cases) {
    auto got = AsBool(reply);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // An array has no truth value, so it is refused instead of being read as false.
  EXPECT_FALSE(AsBool(Reply::Array({})).has_value());
  EXPECT_FALSE(AsBool(Reply::Err("ERR")).has_value());
}

TEST(DecodeTest, MapsAndOptionalLists) {
  // The server sends a map as a flat list of alternating names and values. An empty value stays an
  // entry of its own, as with "b".
  auto map = AsStringMap(Reply::Array(
      {Reply::String("a"), Reply::String("1"), Reply::String("b"), Reply::String("")}));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  // One element is a name without a value, so an odd count is refused as a whole.
  EXPECT_FALSE(AsStringMap(Reply::Array({Reply::String("a")})).has_value());

  // Missing entries keep their place as empty optionals. Dropping them would shift later values
  // away from the keys they were asked for.
  auto list = AsOptionalStrings(Reply::Array({Reply::String("x"), Reply::Nil()}));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], "x");
  EXPECT_FALSE((*list)[1].has_value());
  // A string that looks like a number is not converted: the reply's type must match.
  EXPECT_FALSE(AsInteger(Reply::String("1")).has_value());
}

TEST(ParseRedirectTest, MovedAndAsk) {
  auto moved = ParseRedirect("MOVED 3999 127.0.0.1:6381");
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");

  // 16383 is the last valid slot. The empty host is kept as sent, so whoever dials this address
  // has to supply the host first.
  auto ask = ParseRedirect("ASK 16383 :7002");
  ASSERT_TRUE(ask.has_value());
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->slot, 16383);
  EXPECT_EQ(ask->addr, ":7002");

  // In order: the code word is not at the start, the slot is one past the last, the slot is not a
  // number, the address is absent, the address has no port, and a longer word merely begins with
  // ASK.
  for (std::string_view text : {"ERR MOVED 1 a:1", "MOVED 16384 a:1", "MOVED x a:1", "MOVED 1",
                                "MOVED 1 nocolon", "ASKING"}) {
    EXPECT_FALSE(ParseRedirect(text).has_value()) << text;
  }
}

TEST(ParseClusterSlotsTest, MastersOfEveryRange) {
  // An entry holds the first slot, the last slot, the master and then its replicas. The first
  // entry has four elements because it lists two nodes; the second has three.
  auto reply = ParseReply(
      "*2\r\n"
      "*4\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$2\r\nid\r\n"
      "*3\r\n$9\r\n127.0.0.1\r\n:7003\r\n$2\r\nr1\r\n"  // a replica, ignored
      "*3\r\n:5461\r\n:16383\r\n*3\r\n$0\r\n\r\n:7001\r\n$2\r\nid\r\n");
  ASSERT_TRUE(reply.has_value());
  auto ranges = ParseClusterSlots(*reply, "10.0.0.9");
  ASSERT_TRUE(ranges.has_value()) << ranges.error().Message();
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].first, 0);
  EXPECT_EQ((*ranges)[0].last, 5460);
  EXPECT_EQ((*ranges)[0].addr, "127.0.0.1:7000");
  EXPECT_EQ((*ranges)[1].first, 5461);
  EXPECT_EQ((*ranges)[1].last, 16383);
  EXPECT_EQ((*ranges)[1].addr, "10.0.0.9:7001");  // empty host: the node that answered

  // An error reply must surface with its own text and not as a malformed slot list, since this is
  // how a plain server says that it is no cluster.
  EXPECT_EQ(ParseClusterSlots(Reply::Err("ERR This instance has cluster support disabled"), "h")
                .error()
                .Message(),
            "ERR This instance has cluster support disabled");
  // 16384 is one past the last slot. A range accepted with it would reach beyond a table of 16384
  // entries.
  auto out_of_range = ParseReply("*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n");
  ASSERT_TRUE(out_of_range.has_value());
  EXPECT_FALSE(ParseClusterSlots(*out_of_range, "h").has_value());
}

TEST(SplitHostPortTest, Addresses) {
  auto v4 = SplitHostPort("127.0.0.1:6379");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, 6379);
  // The brackets separate the colons of an IPv6 host from the one before the port. Splitting
  // removes them and JoinHostPort puts them back.
  auto v6 = SplitHostPort("[::1]:7000");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(JoinHostPort("::1", 7000), "[::1]:7000");
  // Both parts are required, and the port must be a whole number from 1 to 65535. "h:0" and
  // "h:65536" lie just outside each end, and "h:12a" must not be read as 12.
  for (std::string_view bad : {"", "localhost", ":6379", "h:", "h:0", "h:65536", "h:12a"}) {
    EXPECT_FALSE(SplitHostPort(bad).has_value()) << bad;
  }
}

TEST(TransactionRepliesTest, ExecResultsAndAborts) {
  // The list holds the reply to MULTI, one reply per queued command, then the reply to EXEC. Two
  // commands make four replies, and the caller gets just the two results inside the last one.
  auto ok =
      TransactionReplies({Reply::Status("OK"), Reply::Status("QUEUED"), Reply::Status("QUEUED"),
                          Reply::Array({Reply::Integer(1), Reply::Status("OK")})},
                         2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<Reply>{Reply::Integer(1), Reply::Status("OK")}));

  // The first queued command's error explains an aborted transaction better than EXECABORT.
  auto aborted = TransactionReplies(
      {Reply::Status("OK"), Reply::Status("QUEUED"), Reply::Err("MOVED 1 h:1"),
       Reply::Err("EXECABORT Transaction discarded because of previous errors.")},
      2);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().Message(), "MOVED 1 h:1");

  // A nil reply to EXEC means that a watched key changed and nothing ran. No server error text
  // exists for this, so the message comes from the client.
  auto watched =
      TransactionReplies({Reply::Status("OK"), Reply::Status("QUEUED"), Reply::Nil()}, 1);
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().Message(), "redis: transaction failed");

  // One command needs three replies, and here are two. Without the count check the EXEC array
  // could be taken for the answer to the queued command.
  EXPECT_FALSE(TransactionReplies({Reply::Status("OK"), Reply::Array({})}, 1).has_value());
}

// What the cluster client does with each reply, and whether an error that reaches a caller says
// that trying again later may succeed (the job is then failed with the transient back-off).
TEST(ClusterReplyTest, HealingRepliesAreRetriedAndTransient) {
  // The action and the transient flag are separate results that have to agree: replies classed as
  // anything but kDone are transient, while the error replies classed as kDone are final. The code
  // word must match whole and at the start, so "MOVEDX" and an ERR that merely mentions
  // CLUSTERDOWN stay final.
  struct Case {
    Reply reply;
    ClusterAnswer answer;
    bool transient;
  } cases[] = {
      {Reply::Status("OK"), ClusterAnswer::kDone, false},
      {Reply::Nil(), ClusterAnswer::kDone, false},
      {Reply::Err("MOVED 3999 127.0.0.1:7002"), ClusterAnswer::kMoved, true},
      {Reply::Err("ASK 3999 :7002"), ClusterAnswer::kAsk, true},
      {Reply::Err("TRYAGAIN Multiple keys request during rehashing of slot"), ClusterAnswer::kWait, true},
      {Reply::Err("LOADING Redis is loading the dataset in memory"), ClusterAnswer::kWait, true},
      {Reply::Err("CLUSTERDOWN The cluster is down"), ClusterAnswer::kRefresh, true},
      {Reply::Err("CLUSTERDOWN Hash slot not served"), ClusterAnswer::kRefresh, true},
      {Reply::Err("MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'."),
       ClusterAnswer::kRefresh, true},
      // Faults of the command or the data stay final.
      {Reply::Err("WRONGTYPE Operation against a key holding the wrong kind of value"), ClusterAnswer::kDone, false},
      {Reply::Err("ERR unknown command 'CLUSTERDOWN'"), ClusterAnswer::kDone, false},
      {Reply::Err("NOAUTH Authentication required."), ClusterAnswer::kDone, false},
      {Reply::Err("MOVEDX 1 h:1"), ClusterAnswer::kDone, false},
      {Reply::Err("ASKING"), ClusterAnswer::kDone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyReply(c.reply), c.answer) << c.reply.text;
    // Status and nil replies carry no error to inspect, so their transient field is not used.
    if (!c.reply.IsError()) continue;
    EXPECT_EQ(ReplyError(c.reply.text).Transient(), c.transient) << c.reply.text;
    EXPECT_EQ(ReplyError(c.reply.text).Message(), c.reply.text);
    // The decoders hand the same error to the caller.
    EXPECT_EQ(AsString(c.reply).error().Transient(), c.transient) << c.reply.text;
  }
  // The transient mark must come from the first queued command's error. Judged by the closing
  // EXECABORT, a passing outage could look like a final failure.
  auto aborted = TransactionReplies({Reply::Status("OK"), Reply::Err("CLUSTERDOWN The cluster is down"),
                                     Reply::Err("EXECABORT Transaction discarded because of previous errors.")},
                                    1);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().Transient());
}

// A transaction goes where every one of its commands was sent, or waits while its keys are split
// between the two nodes of a migration.
TEST(ClusterReplyTest, TransactionFollowsAskOnlyWhenWhole) {
  const Reply ok = Reply::Status("OK"), queued = Reply::Status("QUEUED");
  const Reply abort = Reply::Err("EXECABORT Transaction discarded because of previous errors.");
  // The two ASK replies differ just in the port, which is enough to make them different targets
  // for the "two targets" case.
  const Reply ask = Reply::Err("ASK 7 127.0.0.1:7002"), ask_other = Reply::Err("ASK 7 127.0.0.1:7003");
  const Reply moved = Reply::Err("MOVED 7 127.0.0.1:7003");
  // With {ok, ask, ask, abort} both commands name port 7002, so the whole transaction can go
  // there. With {ok, queued, ask, abort} one command was accepted here and the other sent away, so
  // neither node can run both, and waiting is the answer. MOVED outranks ASK, and CLUSTERDOWN does
  // too, because then the slot map itself is out of date.
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    ClusterAnswer answer;
    std::string to;
  } cases[] = {
      {"executed", {ok, queued, Reply::Array({Reply::Integer(1)})}, ClusterAnswer::kDone, ""},
      {"a final error", {ok, Reply::Err("WRONGTYPE x"), abort}, ClusterAnswer::kDone, ""},
      {"every command sent away", {ok, ask, ask, abort}, ClusterAnswer::kAsk, "127.0.0.1:7002"},
      {"keys split between nodes", {ok, queued, ask, abort}, ClusterAnswer::kWait, ""},
      {"two targets", {ok, ask, ask_other, abort}, ClusterAnswer::kWait, ""},
      {"keys left while queued", {ok, queued, ask}, ClusterAnswer::kWait, ""},
      {"slot moved", {ok, queued, moved, abort}, ClusterAnswer::kMoved, "127.0.0.1:7003"},
      {"moved wins over ask", {ok, ask, moved, abort}, ClusterAnswer::kMoved, "127.0.0.1:7003"},
      {"multi-key during import", {ok, Reply::Err("TRYAGAIN x"), abort}, ClusterAnswer::kWait, ""},
      {"cluster down", {ok, ask, Reply::Err("CLUSTERDOWN The cluster is down")}, ClusterAnswer::kRefresh, ""},
  };
  for (const auto& c : cases) {
    const TransactionAnswer got = ClassifyTransaction(c.replies);
    EXPECT_EQ(got.answer, c.answer) << c.what;
    // An absent redirect is compared as an empty string, so the cases with an empty target also
    // check that no redirect is handed back.
    EXPECT_EQ(got.redirect ? got.redirect->addr : "", c.to) << c.what;
  }
}

TEST(CommandTest, ArgumentsAsSent) {
  // Expiries are in milliseconds, and zero or less means none. SETNX takes no expiry argument, so
  // SetNXCommand with 20 switches to SET with PX and NX; with -5 it stays SETNX. HMSetCommand
  // keeps the caller's order, so "b" goes out before "a".
  const std::vector<std::pair<Result<Command>, Args>> cases = {
      {SetCommand("k", "v", Expiry(0)), {"SET", "k", "v"}},
      {SetCommand("k", "v", Expiry(1500)), {"SET", "k", "v", "PX", "1500"}},
      {SetNXCommand("k", "v", Expiry(0)), {"SETNX", "k", "v"}},
      {SetNXCommand("k", "v", Expiry(-5)), {"SETNX", "k", "v"}},
      {SetNXCommand("k", "v", Expiry(20)), {"SET", "k", "v", "PX", "20", "NX"}},
      {HMSetCommand("h", {{"b", "2"}, {"a", "1"}}), {"HMSET", "h", "b", "2", "a", "1"}},
      {DelCommand({"a", "b"}), {"DEL", "a", "b"}},
  };
  for (const auto& [command, args] : cases) {
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->args, args);
  }
  // An empty list is refused when the command is built, so no request is sent that the server
  // would reject for its number of arguments.
  for (const Result<Command>& empty :
       {DelCommand({}), ExistsCommand({}), HDelCommand("h", {}), HMGetCommand("h", {}),
        HMSetCommand("h", {}), HSetCommand("h", {})}) {
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code(), Code::kInvalidArgument);
  }
}

}  // namespace
}  // namespace rowlark::service::stores::redisdb

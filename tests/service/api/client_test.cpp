// The REST client against a real Redis (tokens) and the in-process HTTP double (services).
#include "service/api/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "service/stores/redisdb/client.h"
#include "support/http/http_double.h"

namespace rowlark::service::api {
namespace {

using support::http::HttpDouble;
using support::http::RecordedRequest;
using support::http::Reply;
using Json = json::Value;

// Fields of this hash are project ids, plus the two fixed names "default" and "baseToken" that
// some tests store; each value is one token entry as JSON text.
constexpr char kTokenHash[] = "authToken";

// Builds a stored entry from raw text, so `type` and `access` must hold no quote or backslash. The
// doubled braces are fmt's escape for single ones, and `expires` goes in unquoted: ("Bearer",
// 2000, "tok") gives {"tokenType":"Bearer","expiresAt":2000,"accessToken":"tok"}.
std::string TokenJson(const std::string& type, int64_t expires, const std::string& access) {
  return fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", type, expires,
                     access);
}

// Each test gets its own HTTP double, Redis connection and client, while the token hash in Redis
// is shared with whatever else uses that server. Time is `now_`, a number the tests set by hand,
// so token expiry never depends on the real clock. Tests that need another Config make a second
// client with MakeClient and leave `client_` alone.
class ApiClientTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, possibly with only part
  // of the members set.
  void SetUp() override {
    const char* addr = std::getenv("ROWLARK_REDIS_ADDR");
    ASSERT_NE(addr, nullptr) << "ROWLARK_REDIS_ADDR is not set: start the servers with "
                                "scripts/test-servers start redis and source their env file";
    config::Redis settings;
    settings.Addrs = std::vector<std::string>{addr};
    auto redis = stores::redisdb::NewRedisDB(settings);
    ASSERT_TRUE(redis.has_value()) << redis.error().Message();
    redis_ = redis->component;
    redis_cleanup_ = redis->cleanup;
    client_ = MakeClient(Config{"http", http_.Host(), 5});
    // The reply for tests that don't care about it: a 200 that decodes to an empty object. Tests
    // replace it with SetReply or SetHandler.
    http_.SetReply(Reply{200, "{}", "application/json"});
  }

  // The client goes first because it uses the connection; the stored fields go next, while the
  // connection is still open; the connection's own cleanup comes last.
  void TearDown() override {
    client_.reset();
    // Both checks are needed: `redis_` is null when SetUp stopped early, and Redis rejects an HDEL
    // that names no field.
    if (redis_ && !projects_.empty()) (void)redis_->HDel(ctx_, kTokenHash, projects_);
    if (redis_cleanup_) redis_cleanup_();
  }

  // The clock reads `now_` through `this`, so a client made here must not be used after the
  // fixture is gone. Setting `now_` moves the time of all clients made this way at once.
  std::shared_ptr<Client> MakeClient(Config cfg) {
    auto c = NewClient(redis_, std::move(cfg), [this] { return now_.load(); });
    return c->component;
  }

  // A project id of this test alone, with a token stored for it.
  std::string Project(const std::string& access = "tok", int64_t expires = 2000) {
    // The process id keeps test processes that share a Redis apart, and the counter keeps projects
    // within one test apart, for example api-test-4711-1 and api-test-4711-2. With the default
    // expiry of 2000 against a clock at 1000, the token stays valid for the whole test.
    std::string p = fmt::format("api-test-{}-{}", getpid(), ++counter_);
    StoreToken(p, TokenJson("Bearer", expires, access));
    return p;
  }

  // Calling it again for the same project overwrites the entry in Redis but not what a client has
  // already kept, which the expiry tests rely on.
  void StoreToken(const std::string& project, const std::string& value) {
    // Noted before the write, so that TearDown removes the field even if the write reports a
    // failure. A project stored twice is listed twice, which HDEL tolerates.
    projects_.push_back(project);
    auto r = redis_->HSet(ctx_, kTokenHash, {{project, value}});
    // A fatal assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // The path is given without its leading slash; the double sees "/table/data/x".
  URL TableURL(std::string path = "table/data/x") {
    return URL{"http", http_.Host(), std::move(path), "", ""};
  }

  Context ctx_ = Context::Background();
  HttpDouble http_;
  std::shared_ptr<stores::redisdb::Client> redis_;
  Cleanup redis_cleanup_;
  std::shared_ptr<Client> client_;
  // In the same unit as a token's `expiresAt`. Atomic because the clock may be read from several
  // threads at a time in the threaded tests.
  std::atomic<int64_t> now_{1000};
  // Every field StoreToken wrote, for TearDown to delete.
  std::vector<std::string> projects_;
  int counter_ = 0;
};

TEST_F(ApiClientTest, WithoutProjectUsesDefaultAndCompletesTheCallersHeaders) {
  // Without a project header the client falls back to this fixed field. Its name is not unique to
  // the test, unlike those from Project.
  StoreToken("default", TokenJson("Bearer", 2000, "tok-default"));
  Headers h;
  auto result = client_->Get(ctx_, TableURL(), h);
  ASSERT_TRUE(result.has_value());

  // The client takes the headers by reference and writes its additions into the caller's map, so a
  // map that is used again carries the values of the call before. That is why the tests make a new
  // one for nearly every request.
  EXPECT_EQ(h.at("x-request-project"), "default");
  EXPECT_EQ(h.at("Authorization"), "Bearer tok-default");
  EXPECT_EQ(h.at("Content-Type"), "application/json");
  EXPECT_EQ(h.at("Request-Type"), "service");

  RecordedRequest req = http_.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/table/data/x");
  // Names go out canonically, Accept copies the JSON Content-Type.
  EXPECT_EQ(req.HeaderNameAsSent("x-request-project"), "X-Request-Project");
  EXPECT_EQ(req.Header("X-Request-Project"), "default");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(req.Header("Request-Type"), "service");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // The fallback is null, so this holds only if the reply's `{}` was really decoded.
  EXPECT_EQ(result->value_or(Json()), Json::object());
}

// With `expiresAt` 1000 the last moment a token is kept is 1000 - 5 = 995. At 996 the client goes
// back to Redis.
TEST_F(ApiClientTest, TokenIsKeptUntilFiveSecondsBeforeExpiryThenReadAgain) {
  std::string p = Project("first", 1000);
  Headers h{{"x-request-project", p}};
  now_ = 995;  // ExpiresAt - 5: the token is read and kept
  ASSERT_TRUE(client_->Get(ctx_, TableURL(), h).has_value());
  // From here Redis and the client disagree, so the Authorization header of the next requests
  // shows which of the two was used.
  StoreToken(p, TokenJson("Bearer", 5000, "second"));

  Headers again{{"x-request-project", p}};
  ASSERT_TRUE(client_->Get(ctx_, TableURL(), again).has_value());
  EXPECT_EQ(http_.Last().Header("Authorization"), "Bearer first")
      << "the kept token is still valid";

  // One past the limit: the kept token is dropped although it has 4 left before it expires.
  now_ = 996;
  Headers later{{"x-request-project", p}};
  ASSERT_TRUE(client_->Get(ctx_, TableURL(), later).has_value());
  EXPECT_EQ(http_.Last().Header("Authorization"), "Bearer second");
}

// The token expired at 10 and the clock stands at 1000. The client sends it all the same, leaving
// the judgement to the service, but does not keep it, so the next request reads Redis again and
// finds the fresh one.
TEST_F(ApiClientTest, AnExpiredTokenIsUsedForTheRequestThatReadIt) {
  std::string p = Project("stale", 10);
  Headers h{{"x-request-project", p}};
  ASSERT_TRUE(client_->Get(ctx_, TableURL(), h).has_value());
  EXPECT_EQ(http_.Last().Header("Authorization"), "Bearer stale");

  StoreToken(p, TokenJson("Bearer", 5000, "fresh"));
  Headers next{{"x-request-project", p}};
  ASSERT_TRUE(client_->Get(ctx_, TableURL(), next).has_value());
  EXPECT_EQ(http_.Last().Header("Authorization"), "Bearer fresh");
}

// The client fills in a Content-Type only where the caller gave none, but sets Authorization in
// any case. Header names match without regard to case, so the caller's "authorization" is the
// entry that gets replaced.
TEST_F(ApiClientTest, CallerContentTypeWinsAndAuthorizationIsReplaced) {
  std::string p = Project("real");
  struct Case {
    std::string name, content_type, want_accept;
  } cases[] = {
      {"content-type", "text/plain", ""},
      {"Content-Type", "application/vnd.item+json", "application/vnd.item+json"},
  };
  // Accept is copied from the Content-Type only when that is a JSON type: "text/plain" sends no
  // Accept, while a type ending in "+json" is copied whole.
  for (const auto& c : cases) {
    Headers h{
        {"x-request-project", p}, {c.name, c.content_type}, {"authorization", "Basic forged"}};
    ASSERT_TRUE(client_->Post(ctx_, TableURL(), h, Body("payload")).has_value());
    RecordedRequest req = http_.Last();
    EXPECT_EQ(req.Header("Content-Type"), c.content_type);
    EXPECT_EQ(req.Header("Authorization"), "Bearer real");
    EXPECT_EQ(req.Header("Accept").value_or(""), c.want_accept);
    EXPECT_EQ(h.at("Authorization"), "Bearer real");
    // The four are the project, the content type, the authorization and the Request-Type the
    // client adds. A fifth would mean that one name was stored under two spellings.
    EXPECT_EQ(h.size(), 4u) << "one entry per header name whatever its spelling";
  }
}

// Runs each reply through both forms of the call: Get, which turns the status into success or
// failure, and GetResp, which hands back what was decoded whatever the status.
TEST_F(ApiClientTest, JudgesRepliesAndDecodesOnlySuccessfulJson) {
  std::string p = Project();
  // An empty array, which none of the replies decodes to, stands for "nothing was decoded". It
  // can't be confused with a decoded value or with null.
  const Json untouched = Json::array();
  struct Case {
    Reply reply;
    bool ok;
    // Compared only when the call fails, so the empty text in the successful rows has no effect.
    // In the failing rows it is the reply's body with the white space around it removed.
    std::optional<std::string> message;  // nullopt: any failure
    Json want;
  } cases[] = {
      {{200, R"([{"a":1}])", "application/json"}, true, "", Json::array({{{"a", 1.0}}})},
      {{204, R"([{"a":1}])", "application/json"}, true, "", untouched},
      {{205, "  reset body \n", "text/plain"}, false, "reset body", untouched},
      {{206, R"({"part":true})", "application/json; charset=utf-8"},
       false,
       R"({"part":true})",
       Json{{"part", true}}},
      {{200, R"({"x":1})", "text/plain"}, true, "", untouched},
      {{205, R"({"r":1})", "application/json"}, false, R"({"r":1})", Json{{"r", 1.0}}},
      {{201, "", "application/json"},
       false,
       std::nullopt,
       untouched},  // an empty JSON body does not decode
      {{404, "", ""}, false, "", untouched},
      {{500, "服务器发生错误\n", "text/plain"}, false, "服务器发生错误", untouched},
      {{302, "moved", "text/plain"}, false, "moved", untouched},
  };
  // The rows show that 2xx is not enough for success: 200 and 204 pass, but 205 and 206 fail with
  // their body as the message. Decoding depends on the content type instead: {"x":1} sent as
  // text/plain succeeds and yields no value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    http_.SetReply(c.reply);
    Headers h{{"x-request-project", p}};
    auto s = client_->Get(ctx_, TableURL(), h);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s && c.message) {
      EXPECT_EQ(s.error().Message(), *c.message);
    }
    // A server-side failure may pass later; a refusal of the request itself will not.
    if (!s) {
      // Of the failing rows only the 500 counts as transient. The 201 that does not decode, the
      // 205, the 302 and the 404 would fail again in the same way.
      EXPECT_EQ(s.error().Transient(), c.reply.status >= 500);
    }
    if (s) EXPECT_EQ(s->value_or(untouched), c.want);
    // What was decoded, also where the status fails: the unjudged form hands it back.
    Headers h2{{"x-request-project", p}};
    // This sends the request a second time; the double repeats its reply until it is given
    // another.
    EXPECT_EQ(client_->GetResp(ctx_, TableURL(), h2).Json.value_or(untouched), c.want);
  }
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. The third size is far beyond the limit,
// so the body can't arrive in one small piece.
TEST_F(ApiClientTest, AReplyLargerThanTheLimitFailsTheRequest) {
  std::string p = Project();
  Config cfg{"http", http_.Host(), 5};
  cfg.MaxReplyBytes = 1000;
  auto limited = MakeClient(cfg);
  for (size_t size : {1000u, 1001u, 5000000u}) {
    SCOPED_TRACE(size);
    // Two quotes around size - 2 letters make a valid JSON string of exactly `size` bytes, so a
    // failure can only come from the length.
    http_.SetReply(Reply{200, "\"" + std::string(size - 2, 'a') + "\"", "application/json"});
    Headers h{{"x-request-project", p}};
    auto s = limited->Get(ctx_, TableURL(), h);
    if (size <= 1000) {
      EXPECT_TRUE(s.has_value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              fmt::format("Get \"http://{}/table/data/x\": the reply is larger than 1000 bytes",
                          http_.Host()));
    // Asking again would bring the same large reply, so the error is not marked as worth a retry.
    EXPECT_FALSE(s.error().Transient());
  }
}

// A 200 whose JSON does not decode is a failure for Get. The Resp form fails only if no usable
// reply came back, so a 500 is a result there, with its status, body and headers for the caller to
// judge.
TEST_F(ApiClientTest, UndecodableJsonIsAnErrorAndRespHandsBackTheReplyUnjudged) {
  std::string p = Project();
  http_.SetReply(Reply{200, "{broken", "application/json"});
  Headers h{{"x-request-project", p}};
  EXPECT_FALSE(client_->Get(ctx_, TableURL(), h).has_value());

  http_.SetReply(Reply{500, R"({"error":"x"})", "application/json", {{"X-Trace", "t1"}}});
  Headers h2{{"x-request-project", p}};
  RespResult r = client_->DeleteResp(ctx_, TableURL(), h2);
  // `Err` is a result, not an optional error: holding a value means that nothing went wrong.
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Resp.StatusCode, 500);
  EXPECT_EQ(r.Resp.Body, R"({"error":"x"})");
  // Reply headers, too, are found whatever the case of their name.
  EXPECT_EQ(r.Resp.Header.at("x-trace"), "t1");
  EXPECT_EQ(http_.Last().method, "DELETE");
}

TEST_F(ApiClientTest, BodiesGoOutAsTextOrCompactJson) {
  std::string p = Project();
  json::Ordered rec;
  rec["name"] = "泵<1>";
  rec["id"] = 7;
  struct Case {
    std::function<Result<Decoded>(Headers&)> call;
    std::string method, body;
  } cases[] = {
      {[&](Headers& h) { return client_->Post(ctx_, TableURL(), h, Body("a=1&b")); }, "POST",
       "a=1&b"},
      {[&](Headers& h) {
         return client_->Put(ctx_, TableURL(), h, Body(Json{{"b", 2}, {"a", "&"}}));
       },
       "PUT", R"({"a":"\u0026","b":2})"},
      {[&](Headers& h) { return client_->Patch(ctx_, TableURL(), h, Body(rec)); }, "PATCH",
       R"({"name":"泵\u003c1\u003e","id":7})"},
      {[&](Headers& h) { return client_->Post(ctx_, TableURL(), h, Body()); }, "POST", ""},
  };
  // The calls capture the test's locals by reference, so they may run only while those are alive,
  // as here.
  for (const auto& c : cases) {
    Headers h{{"x-request-project", p}};
    ASSERT_TRUE(c.call(h).has_value());
    EXPECT_EQ(http_.Last().method, c.method);
    EXPECT_EQ(http_.Last().body, c.body);
  }
}

// The token is read before anything is sent, so each of these failures leaves the double without a
// request. A missing field keeps Redis's own "redis: nil" and its code, by which callers can tell
// it from an entry that exists but can't be read.
TEST_F(ApiClientTest, TokenFailuresSendNothing) {
  Headers none{{"x-request-project", fmt::format("api-test-{}-absent", getpid())}};
  auto s = client_->Get(ctx_, TableURL(), none);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "redis: nil");
  EXPECT_EQ(s.error().code(), errors::Code::kNil);

  std::string bad = fmt::format("api-test-{}-bad", getpid());
  StoreToken(bad, "{not json");
  Headers h{{"x-request-project", bad}};
  s = client_->Get(ctx_, TableURL(), h);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("token解析错误: ")) << s.error().Message();

  std::string wrong = fmt::format("api-test-{}-wrong", getpid());
  // Well-formed JSON with the wrong type: `expiresAt` must be a number. It is reported with the
  // same prefix as broken JSON.
  StoreToken(wrong, R"({"tokenType":"Bearer","expiresAt":"soon","accessToken":"x"})");
  Headers w{{"x-request-project", wrong}};
  s = client_->Get(ctx_, TableURL(), w);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("token解析错误: ")) << s.error().Message();
  EXPECT_EQ(http_.RequestCount(), 0u);
}

// The stored entry holds the access token: a malformed one fails the request with a message
// that says where the entry is broken, never with the token's text.
TEST_F(ApiClientTest, AMalformedTokenEntryIsNotQuotedInTheError) {
  const std::string token = "tok-9f8e7d6c5b4a-secret";
  // Four ways to break an entry near the token: cut off inside the string, the token without
  // quotes, text after the closing brace, and an escape that JSON does not know. A parser's
  // message tends to quote the input around each of these spots.
  const std::string entries[] = {
      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":")" + token,
      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":)" + token + "}",
      R"({"tokenType":"Bearer","accessToken":")" + token + R"("} trailing)",
      R"({"accessToken":")" + token + R"(\x"})",
  };
  for (const std::string& entry : entries) {
    const std::string project = fmt::format("api-test-{}-{}", getpid(), ++counter_);
    StoreToken(project, entry);
    Headers h{{"x-request-project", project}};
    auto s = client_->Get(ctx_, TableURL(), h);
    ASSERT_FALSE(s.has_value()) << entry;
    EXPECT_TRUE(s.error().Message().starts_with("token解析错误: ")) << s.error().Message();
    // Looks for the middle of the token only, so that an excerpt that lost its start or end is
    // found as well.
    EXPECT_EQ(s.error().Message().find("9f8e7d6c5b4a"), std::string::npos) << s.error().Message();
  }
  EXPECT_EQ(http_.RequestCount(), 0u);
}

// An entry that can't be fetched has another prefix than one that can't be parsed.
TEST_F(ApiClientTest, RedisFailureIsWrappedAsQueryError) {
  config::Redis settings;
  settings.Addrs = std::vector<std::string>{std::getenv("ROWLARK_REDIS_ADDR")};
  // A connection of the test's own, because it gets closed: closing `redis_` would leave TearDown
  // unable to delete the stored fields.
  auto own = stores::redisdb::NewRedisDB(settings);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->component->Close().has_value());
  auto client = NewClient(own->component, Config{"http", http_.Host(), 5})->component;
  Headers h{{"x-request-project", "p"}};
  auto s = client->Get(ctx_, TableURL(), h);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("token查询错误: ")) << s.error().Message();
  EXPECT_EQ(http_.RequestCount(), 0u);
}

// Three failures without a reply: the client's own time limit, the caller's deadline and a
// connection that can't be made. The message begins with the method and the full URL, so a log
// line tells which request it was.
TEST_F(ApiClientTest, TransportFailuresNameTheRequest) {
  std::string p = Project();
  // Each reply takes 2.5 seconds, longer than the 1 second limit of `slow` and the 200 ms deadline
  // below, but within the 5 seconds of `client_`. So the second failure can only come from the
  // context.
  http_.SetHandler([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return Reply{200, "{}", "application/json"};
  });
  auto slow = MakeClient(Config{"http", http_.Host(), 1});
  Headers h{{"x-request-project", p}};
  auto s = slow->Get(ctx_, TableURL(), h);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), errors::Code::kTimeout);
  EXPECT_TRUE(s.error().Message().starts_with(
      fmt::format("Get \"http://{}/table/data/x\": ", http_.Host())))
      << s.error().Message();

  auto [short_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(200));
  Headers h2{{"x-request-project", p}};
  s = client_->Get(short_ctx, TableURL(), h2);
  cancel();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().ends_with("context deadline exceeded")) << s.error().Message();

  Headers h3{{"x-request-project", p}};
  // Nothing is expected to listen on port 1, so the connection is refused at once. The path "x"
  // shows up as "/x" in the message.
  s = client_->Get(ctx_, URL{"http", "127.0.0.1:1", "x", "", ""}, h3);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << s.error().Message();
}

// A line break in a header value would end the header and start another one, so the client refuses
// such values, and a NUL byte, with kInvalidArgument instead of sending them.
TEST_F(ApiClientTest, UnsafeHeaderValuesAndPathValuesAreRefusedBeforeSending) {
  std::string p = Project();
  for (const std::string& bad :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Headers h{{"x-request-project", p}, {"X-Note", bad}};
    auto s = client_->Get(ctx_, TableURL(), h);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), errors::Code::kInvalidArgument);
  }
  Headers pj{{"x-request-project", "p\r\nX: y"}};
  // Stored under the odd name on purpose, so that the refusal can't be put down to a missing
  // token.
  StoreToken("p\r\nX: y", TokenJson("Bearer", 2000, "t"));
  EXPECT_FALSE(client_->Get(ctx_, TableURL(), pj).has_value());

  // Percent-encoding does not help with "." and "..", since they hold no character that needs it
  // and would be read as steps in the path. They are refused as whole path values, in any
  // position.
  for (const char* bad : {".", ".."}) {
    Headers h{{"x-request-project", p}};
    auto s = client_->FindNodeById(ctx_, h, bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), errors::Code::kInvalidArgument);
    Headers h2{{"x-request-project", p}};
    EXPECT_FALSE(client_->DriverConfig(ctx_, h2, "d", bad).has_value());
    Headers h3{{"x-request-project", p}};
    // This call has no error code to return, only a status, so a refused argument appears as 400.
    EXPECT_EQ(client_->FindFlowTaskById(ctx_, h3, bad).StatusCode, 400);
  }
  EXPECT_EQ(http_.RequestCount(), 0u);

  // Dots are fine as part of a longer value. The slash is encoded, so "../core" and "a/b" each
  // stay a single path segment: ..%2Fcore and a%2Fb.
  Headers h{{"x-request-project", p}};
  ASSERT_TRUE(client_->FindExtById(ctx_, h, "../core", "a/b").has_value());
  EXPECT_EQ(http_.Last().path, "/table/data/..%2Fcore/a%2Fb");
}

// The query goes out as compact JSON in a single `query` parameter, with the keys in the order of
// the ordered object: filter, then limit.
TEST_F(ApiClientTest, FindExtQueryWritesTheDocumentedUrl) {
  std::string p = Project();
  http_.SetReply(Reply{200, R"([{"status":1}])", "application/json"});
  json::Ordered query;
  query["filter"] = json::Ordered{{"status", 1}};
  query["limit"] = 10;
  Headers h{{"x-request-project", p}};
  auto records = client_->FindExtQuery(ctx_, h, "ext_pump", query);
  ASSERT_TRUE(records.has_value());
  RecordedRequest req = http_.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/table/data/ext_pump");
  EXPECT_EQ(req.query, "query=%7B%22filter%22%3A%7B%22status%22%3A1%7D%2C%22limit%22%3A10%7D");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(records->value_or(Json::array()), Json::array({{{"status", 1.0}}}));

  Headers h2{{"x-request-project", p}};
  // A space is encoded in two ways: as %20 in the path and as + in the query string.
  ASSERT_TRUE(
      client_->FindExtQuery(ctx_, h2, "my table", Json{{"filter", {{"name", "a b"}}}}).has_value());
  req = http_.Last();
  EXPECT_EQ(req.path, "/table/data/my%20table");
  EXPECT_EQ(req.query, "query=%7B%22filter%22%3A%7B%22name%22%3A%22a+b%22%7D%7D");
}

// NaN has no JSON form. The project has no token either, so "redis: nil" would show that the token
// was looked up first; any other message shows that the query was written before.
TEST_F(ApiClientTest, AnUnwritableQueryFailsBeforeTheTokenLookup) {
  Headers h{{"x-request-project", fmt::format("api-test-{}-absent", getpid())}};
  auto s = client_->FindExtQuery(ctx_, h, "t", Json{{"limit", std::nan("")}});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message(), "redis: nil");
  EXPECT_EQ(http_.RequestCount(), 0u);
}

TEST_F(ApiClientTest, FindWarnQuerySendsArchiveFirst) {
  std::string p = Project();
  Headers h{{"x-request-project", p}};
  ASSERT_TRUE(client_->FindWarnQuery(ctx_, h, false, Json{{"limit", 1}}).has_value());
  EXPECT_EQ(http_.Last().path, "/warning/warning");
  // The flag is written as the word true or false, ahead of the query; the exact string fixes that
  // order.
  EXPECT_EQ(http_.Last().query, "archive=false&query=%7B%22limit%22%3A1%7D");
}

// This call differs from the others: it takes its token from the "baseToken" field, needs no
// project and adds none of the default headers.
TEST_F(ApiClientTest, FindProjectQueryUsesTheBaseTokenAndOnlyTheCallersHeaders) {
  (void)redis_->HDel(ctx_, kTokenHash, {"baseToken"});
  Headers h;
  // Without a base token the result is status 200, no error and no JSON, and nothing is sent.
  // Callers must look at `Json` to know whether there is an answer.
  StatusResult r = client_->FindProjectQuery(ctx_, h, std::chrono::seconds(5), Json{{"limit", 1}});
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Err.has_value());
  EXPECT_EQ(http_.RequestCount(), 0u);
  EXPECT_FALSE(r.Json.has_value());

  StoreToken("baseToken", TokenJson("Bearer", 2000, "base"));
  http_.SetReply(Reply{204, " no content ", "application/json"});
  Headers h2{{"X-Caller", "1"}};
  // A timeout of zero does not expire at once; the request still completes.
  r = client_->FindProjectQuery(ctx_, h2, std::chrono::milliseconds(0), Json{{"limit", 1}});
  EXPECT_EQ(r.StatusCode, 204);
  // Here a 204 counts as an error, one with an empty message, while FindFlowTaskById accepts the
  // same status.
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().Message(), "") << "a 204 carries no body on the wire";
  RecordedRequest req = http_.Last();
  EXPECT_EQ(req.path, "/spm/project");
  EXPECT_EQ(req.query, "query=%7B%22limit%22%3A1%7D");
  EXPECT_EQ(req.Header("Authorization"), "Bearer base");
  EXPECT_EQ(req.Header("X-Caller"), "1");
  EXPECT_FALSE(req.Header("X-Request-Project").has_value());
  EXPECT_FALSE(req.Header("Request-Type").has_value());
  EXPECT_FALSE(req.Header("Content-Type").has_value());
  // One entry more than the caller put in: no project, Request-Type or Content-Type was written
  // into the map.
  EXPECT_EQ(h2.size(), 2u);

  http_.SetReply(Reply{200, R"([{"id":"p1"}])", "application/json"});
  Headers h3;
  r = client_->FindProjectQuery(ctx_, h3, std::chrono::seconds(5), Json::object());
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Json.value_or(Json()), Json::array({{{"id", "p1"}}}));

  http_.SetReply(Reply{200, "{oops", "application/json"});
  Headers h4;
  // A 200 whose body does not decode is reported as 500 here; FindFlowTaskById turns the same
  // reply into 400.
  EXPECT_EQ(client_->FindProjectQuery(ctx_, h4, std::chrono::seconds(5), Json::object()).StatusCode,
            500);
  (void)redis_->HDel(ctx_, kTokenHash, {"baseToken"});
}

// The platform-wide token is a field of the projects' token hash: a request for a project of
// that name is refused before any token is read, whatever the case of the header's name.
TEST_F(ApiClientTest, APlatformTokenFieldIsNoProject) {
  // The token exists, so without the check the lookup would succeed and the request would go out
  // with the platform's token.
  StoreToken("baseToken", TokenJson("Bearer", 2000, "base"));
  for (const char* header : {"x-request-project", "X-Request-Project"}) {
    Headers h{{header, "baseToken"}};
    auto s = client_->Get(ctx_, TableURL(), h);
    ASSERT_FALSE(s.has_value()) << header;
    EXPECT_EQ(s.error().Message(), R"(项目ID无效: "baseToken" is the field of the platform-wide token)");
    EXPECT_EQ(s.error().code(), errors::Code::kInvalidArgument);
    // The refusal comes before the client touches the headers, so the caller's map is left without
    // a token.
    EXPECT_FALSE(h.contains("Authorization")) << header;
  }
  EXPECT_EQ(http_.RequestCount(), 0u);
  // The platform's own query still carries it.
  Headers none;
  EXPECT_EQ(client_->FindProjectQuery(ctx_, none, std::chrono::seconds(5), Json::object()).StatusCode, 200);
  EXPECT_EQ(http_.Last().Header("Authorization"), "Bearer base");
}

// The status is the service's own where the reply can be used, even for a failure such as 404. It
// is 400 where the client itself fails: on a 200 that does not decode, or without a token.
TEST_F(ApiClientTest, FindFlowTaskByIdReportsTheStatus) {
  std::string p = Project();
  struct Case {
    Reply reply;
    int status;
    bool ok;
  } cases[] = {
      {{204, "", ""}, 204, true},
      {{200, R"({"id":"t"})", "application/json"}, 200, true},
      {{404, " gone ", "text/plain"}, 404, false},
      {{200, "{bad", "application/json"}, 400, false},
  };
  for (const auto& c : cases) {
    http_.SetReply(c.reply);
    Headers h{{"x-request-project", p}};
    StatusResult r = client_->FindFlowTaskById(ctx_, h, "task 1");
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.Err.has_value(), c.ok);
    // "%201" is the encoded space, %20, followed by the 1 of "task 1".
    EXPECT_EQ(http_.Last().path, "/flow/flowTask/task%201");
  }
  Headers missing{{"x-request-project", fmt::format("api-test-{}-absent", getpid())}};
  EXPECT_EQ(client_->FindFlowTaskById(ctx_, missing, "t").StatusCode, 400);
}

// The body is handed back byte for byte, white space included, and is not decoded. Any status but
// 200 is an error, even 201, and its message holds the status and the trimmed body.
TEST_F(ApiClientTest, DriverConfigReturnsTheRawBodyOfA200Only) {
  std::string p = Project();
  http_.SetReply(Reply{200, "  raw config \n", "text/plain"});
  // In Get and Post the caller's Content-Type wins; here the client's default replaces it.
  Headers h{{"x-request-project", p}, {"content-type", "text/plain"}};
  auto body = client_->DriverConfig(ctx_, h, "drv", "svc");
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(*body, "  raw config \n");
  EXPECT_EQ(http_.Last().path, "/driver/driver/drv/svc/config");
  EXPECT_EQ(http_.Last().Header("Content-Type"), "application/json")
      << "defaults replace the caller's";

  http_.SetReply(Reply{201, " created \n", "application/json"});
  Headers h2{{"x-request-project", p}};
  body = client_->DriverConfig(ctx_, h2, "drv", "svc");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().Message(), "请求状态:201,响应:created");
}

// One row per operation, giving the request it must produce. Rows to watch when changing paths:
// the setting updates take no id, "many" stands before the table for delete and update but after
// it for save, FindNodeById has an extra "_id" segment, and DelExtAll takes its table as JSON,
// text or number.
TEST_F(ApiClientTest, ResourceOperationsHitTheirEndpoints) {
  std::string p = Project();
  const Json query{{"limit", 1}};
  const std::string q = "query=%7B%22limit%22%3A1%7D";
  const Json data{{"v", 1}};
  const std::string d = R"({"v":1})";
  using Call = std::function<Result<Decoded>(Client&, Headers&)>;
  // OP fills a row: it turns the method's name into the text for the trace, wraps the call in a
  // lambda and passes the arguments after Body on to the method. The arguments are evaluated only
  // when the row runs, and `query` and `data` are captured by reference.
  struct Case {
    const char* name;
    Call call;
    const char* method;
    std::string path, query, body;
  } cases[] = {
#define OP(Name, Method, Path, Query, Body, ...)               \
  {#Name, [&](Client& c, Headers& h) { return c.Name(ctx_, h, __VA_ARGS__); }, Method, Path, Query, \
   Body}
      OP(ChangeCommand, "POST", "/driver/driver/i/command", "", d, "i", data),
      OP(DelEventById, "DELETE", "/event/event/i", "", "", "i"),
      OP(DelExtAll, "DELETE", "/table/data/t", "", "", Json("t")),
      OP(DelExtAll, "DELETE", "/table/data/12", "", "", Json(12)),
      OP(DelExtById, "DELETE", "/table/data/t/i", "", "", "t", "i"),
      OP(DelFlowById, "DELETE", "/flow/flow/i", "", "", "i"),
      OP(DelFlowTaskById, "DELETE", "/flow/flowTask/i", "", "", "i"),
      OP(DelGatewayById, "DELETE", "/gateway/gateway/i", "", "", "i"),
      OP(DelHandlerById, "DELETE", "/event/eventHandler/i", "", "", "i"),
      OP(DelLogById, "DELETE", "/core/log/i", "", "", "i"),
      OP(DelManyExt, "DELETE", "/table/data/many/t", q, "", "t", query),
      OP(DelModelById, "DELETE", "/core/model/i", "", "", "i"),
      OP(DelNodeById, "DELETE", "/core/node/i", "", "", "i"),
      OP(DelSettingById, "DELETE", "/core/setting/i", "", "", "i"),
      OP(DelSystemVariableById, "DELETE", "/core/systemVariable/i", "", "", "i"),
      OP(DelTableById, "DELETE", "/table/structure/i", "", "", "i"),
      OP(DelUserById, "DELETE", "/core/user/i", "", "", "i"),
      OP(DelWarnById, "DELETE", "/warning/warning/i", "archive=true", "", "i", true),
      OP(FindDepartmentById, "GET", "/core/department/i", "", "", "i"),
      OP(FindEventById, "GET", "/event/event/i", "", "", "i"),
      OP(FindEventQuery, "GET", "/event/event", q, "", query),
      OP(FindExtById, "GET", "/table/data/t/i", "", "", "t", "i"),
      OP(FindExtQuery, "GET", "/table/data/t", q, "", "t", query),
      OP(FindFlowById, "GET", "/flow/flow/i", "", "", "i"),
      OP(FindFlowQuery, "GET", "/flow/flow", q, "", query),
      OP(FindFlowTaskQuery, "GET", "/flow/flowTask", q, "", query),
      OP(FindGatewayById, "GET", "/gateway/gateway/i", "", "", "i"),
      OP(FindGatewayByType, "GET", "/gateway/gateway/type/k", "", "", "k"),
      OP(FindGatewayQuery, "GET", "/gateway/gateway", q, "", query),
      OP(FindHandlerById, "GET", "/event/eventHandler/i", "", "", "i"),
      OP(FindHandlerQuery, "GET", "/event/eventHandler", q, "", query),
      OP(FindLogById, "GET", "/core/log/i", "", "", "i"),
      OP(FindLogQuery, "GET", "/core/log", q, "", query),
      OP(FindModelById, "GET", "/core/model/i", "", "", "i"),
      OP(FindModelQuery, "GET", "/core/model", q, "", query),
      OP(FindNodeById, "GET", "/core/node/_id/i", "", "", "i"),
      OP(FindNodeQuery, "GET", "/core/node", q, "", query),
      OP(FindSettingById, "GET", "/core/setting/i", "", "", "i"),
      OP(FindSettingQuery, "GET", "/core/setting", q, "", query),
      OP(FindSystemVariableById, "GET", "/core/systemVariable/i", "", "", "i"),
      OP(FindSystemVariableQuery, "GET", "/core/systemVariable", q, "", query),
      OP(FindTableById, "GET", "/table/structure/i", "", "", "i"),
      OP(FindTableQuery, "GET", "/table/structure", q, "", query),
      OP(FindTagsById, "GET", "/core/node/tag/i", "", "", "i"),
      OP(FindUserById, "GET", "/core/user/i", "", "", "i"),
      OP(FindUserQuery, "GET", "/core/user", q, "", query),
      OP(FindWarnById, "GET", "/warning/warning/i", "archive=false", "", "i", false),
      OP(FindWarnQuery, "GET", "/warning/warning", "archive=true&" + q, "", true, query),
      OP(GetLatest, "GET", "/core/data/latest", q, "", query),
      OP(GetQuery, "GET", "/core/data/query", q, "", query),
      OP(PostLatest, "POST", "/core/data/latest", "", R"({"limit":1})", query),
      OP(PostQuery, "POST", "/core/data/query", "", R"({"limit":1})", query),
      OP(ReplaceEventById, "PUT", "/event/event/i", "", d, "i", data),
      OP(ReplaceExtById, "PUT", "/table/data/t/i", "", d, "t", "i", data),
      OP(ReplaceFlowById, "PUT", "/flow/flow/i", "", d, "i", data),
      OP(ReplaceFlowTaskById, "PUT", "/flow/flowTask/i", "", d, "i", data),
      OP(ReplaceGatewayById, "PUT", "/gateway/gateway/i", "", d, "i", data),
      OP(ReplaceHandlerById, "PUT", "/event/eventHandler/i", "", d, "i", data),
      OP(ReplaceLogById, "PUT", "/core/log/i", "", d, "i", data),
      OP(ReplaceModelById, "PUT", "/core/model/i", "", d, "i", data),
      OP(ReplaceNodeById, "PUT", "/core/node/i", "", d, "i", data),
      OP(ReplaceSettingById, "PUT", "/core/setting", "", d, data),
      OP(ReplaceSystemVariableById, "PUT", "/core/systemVariable/i", "", d, "i", data),
      OP(ReplaceTableById, "PUT", "/table/structure/i", "", d, "i", data),
      OP(ReplaceUserById, "PUT", "/core/user/i", "", d, "i", data),
      OP(ReplaceWarnById, "PUT", "/warning/warning/i", "archive=false", d, "i", false, data),
      OP(SaveEvent, "POST", "/event/event", "", d, data),
      OP(SaveExt, "POST", "/table/data/t", "", d, "t", data),
      OP(SaveFlow, "POST", "/flow/flow", "", d, data),
      OP(SaveFlowTask, "POST", "/flow/flowTask", "", d, data),
      OP(SaveGateway, "POST", "/gateway/gateway", "", d, data),
      OP(SaveHandler, "POST", "/event/eventHandler", "", d, data),
      OP(SaveLog, "POST", "/core/log", "", d, data),
      OP(SaveManyExt, "POST", "/table/data/t/many", "", d, "t", data),
      OP(SaveModel, "POST", "/core/model", "", d, data),
      OP(SaveNode, "POST", "/core/node", "", d, data),
      OP(SaveSetting, "POST", "/core/setting", "", d, data),
      OP(SaveSystemVariable, "POST", "/core/systemVariable", "", d, data),
      OP(SaveTable, "POST", "/table/structure", "", d, data),
      OP(SaveUser, "POST", "/core/user", "", d, data),
      OP(SaveWarn, "POST", "/warning/warning", "archive=true", d, data, true),
      OP(UpdateEventById, "PATCH", "/event/event/i", "", d, "i", data),
      OP(UpdateExtById, "PATCH", "/table/data/t/i", "", d, "t", "i", data),
      OP(UpdateFlowById, "PATCH", "/flow/flow/i", "", d, "i", data),
      OP(UpdateFlowTaskById, "PATCH", "/flow/flowTask/i", "", d, "i", data),
      OP(UpdateGatewayById, "PATCH", "/gateway/gateway/i", "", d, "i", data),
      OP(UpdateHandlerById, "PATCH", "/event/eventHandler/i", "", d, "i", data),
      OP(UpdateLogById, "PATCH", "/core/log/i", "", d, "i", data),
      OP(UpdateManyExt, "PATCH", "/table/data/many/t", q, d, "t", query, data),
      OP(UpdateModelById, "PATCH", "/core/model/i", "", d, "i", data),
      OP(UpdateNodeById, "PATCH", "/core/node/i", "", d, "i", data),
      OP(UpdateSettingById, "PATCH", "/core/setting", "", d, data),
      OP(UpdateSystemVariableById, "PATCH", "/core/systemVariable/i", "", d, "i", data),
      OP(UpdateTableById, "PATCH", "/table/structure/i", "", d, "i", data),
      OP(UpdateUserById, "PATCH", "/core/user/i", "", d, "i", data),
      OP(UpdateWarnById, "PATCH", "/warning/warning/i", "archive=true", d, "i", true, data),
#undef OP
  };
  // Each row gets fresh headers, because the client writes into the map it is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"x-request-project", p}};
    auto s = c.call(*client_, h);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    RecordedRequest req = http_.Last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    // Compared for every row, so GET and DELETE are also shown to send no body.
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  }
}

// With an empty Host the client picks the address by service: CoreHost for /core and TableHost for
// /table. Two doubles on different ports show where each request went.
TEST_F(ApiClientTest, EmptyHostSendsEachServiceToItsOwnAddress) {
  std::string p = Project();
  HttpDouble table;
  Config cfg{"http", "", 5};
  cfg.CoreHost = http_.Host();
  cfg.TableHost = table.Host();
  auto client = MakeClient(cfg);
  Headers h1{{"x-request-project", p}};
  ASSERT_TRUE(client->FindUserById(ctx_, h1, "u").has_value());
  Headers h2{{"x-request-project", p}};
  auto s = client->FindTableById(ctx_, h2, "t");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(http_.Last().path, "/core/user/u");
  EXPECT_EQ(table.Last().path, "/table/structure/t");
  // The table request must not have reached the core double as well.
  EXPECT_EQ(http_.RequestCount(), 1u);
}

TEST_F(ApiClientTest, ConnectionsAreKeptAliveAcrossRequests) {
  std::string p = Project();
  for (int i = 0; i < 3; ++i) {
    Headers h{{"x-request-project", p}};
    ASSERT_TRUE(client_->FindUserById(ctx_, h, "u").has_value());
  }
  auto reqs = http_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A new connection would normally come from another local port, so equal ports show that one
  // connection carried all three requests.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

// Each reply repeats the Authorization it was asked with, so a token mixed up between threads
// shows in the answer that thread gets.
TEST_F(ApiClientTest, HandlerThreadsShareOneClient) {
  std::vector<std::string> projects;
  for (int i = 0; i < 4; ++i) projects.push_back(Project(fmt::format("tok{}", i)));
  http_.SetHandler([](const RecordedRequest& r) {
    return Reply{200, fmt::format(R"({{"auth":"{}"}})", r.Header("Authorization").value_or("")),
                 "application/json"};
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // At the same step the four threads use four different projects, and each moves on by one
        // per step: thread 1 uses project 1 at i = 0 and project 0 at i = 3.
        const std::string& p = projects[(t + i) % 4];
        Headers h{{"x-request-project", p}};
        auto s = client_->FindNodeById(ctx_, h, "n");
        std::string want = fmt::format("Bearer tok{}", (t + i) % 4);
        // The checks go from outside in: the call failed, nothing was decoded, the wrong token
        // came back. Failures are counted rather than asserted, so the threads run to their end
        // and the main thread checks once.
        if (!s || !*s || (*s)->value("auth", "") != want) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The real Redis client, with HGet counted per field and held at a gate while the gate is shut.
class GatedRedis final : public stores::redisdb::Client {
 public:
  explicit GatedRedis(std::shared_ptr<stores::redisdb::Client> real) : real_(std::move(real)) {}
  // Only one field can be held at a time, and a second call replaces the first. The empty string
  // means an open gate, so `field` must not be empty.
  void Shut(const std::string& field) {
    std::lock_guard lock(mu_);
    shut_ = field;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      shut_.clear();
    }
    // All waiters are woken, since readers and WaitHeld share one condition variable and each
    // checks its own condition.
    cv_.notify_all();
  }
  int Reads(const std::string& field) {
    std::lock_guard lock(mu_);
    return reads_[field];
  }
  // True once a read of `field` waits at the gate.
  bool WaitHeld(const std::string& field) {
    std::unique_lock lock(mu_);
    // The limit turns a client that never reads the field into a failed check instead of a test
    // that hangs.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ == field; });
  }

  Result<std::string> HGet(const Context& ctx, const std::string& key,
                           const std::string& field) override {
    {
      std::unique_lock lock(mu_);
      // Counted before the gate, so a read that is still held is already in the count.
      ++reads_[field];
      if (shut_ == field) {
        // Tells WaitHeld that the read has arrived. The wait below releases the mutex, so reads of
        // other fields, Reads and Open can go on meanwhile.
        held_ = field;
        cv_.notify_all();
        cv_.wait(lock, [&] { return shut_ != field; });
        held_.clear();
      }
    }
    // Called without the mutex, so the wrapper does not make reads of different fields wait for
    // each other.
    return real_->HGet(ctx, key, field);
  }
  // From here on everything goes straight to the real client; neither the gate nor the count
  // applies.
  Result<int64_t> Del(const Context& c, const stores::redisdb::Keys& k) override {
    return real_->Del(c, k);
  }
  Result<int64_t> Exists(const Context& c, const stores::redisdb::Keys& k) override {
    return real_->Exists(c, k);
  }
  Result<std::string> Get(const Context& c, const std::string& k) override {
    return real_->Get(c, k);
  }
  Result<int64_t> HDel(const Context& c, const std::string& k,
                       const stores::redisdb::Fields& f) override {
    return real_->HDel(c, k, f);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& c,
                                                     const std::string& k) override {
    return real_->HGetAll(c, k);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& c, const std::string& k,
                                                        const stores::redisdb::Fields& f) override {
    return real_->HMGet(c, k, f);
  }
  Result<bool> HMSet(const Context& c, const std::string& k,
                     const stores::redisdb::FieldValues& v) override {
    return real_->HMSet(c, k, v);
  }
  Result<int64_t> HSet(const Context& c, const std::string& k,
                       const stores::redisdb::FieldValues& v) override {
    return real_->HSet(c, k, v);
  }
  Result<bool> HSetNX(const Context& c, const std::string& k, const std::string& f,
                      const std::string& v) override {
    return real_->HSetNX(c, k, f, v);
  }
  std::unique_ptr<stores::redisdb::Pipeline> Pipeline() override { return real_->Pipeline(); }
  Result<std::string> Set(const Context& c, const std::string& k, const std::string& v,
                          stores::redisdb::Expiry e) override {
    return real_->Set(c, k, v, e);
  }
  Result<bool> SetNX(const Context& c, const std::string& k, const std::string& v,
                     stores::redisdb::Expiry e) override {
    return real_->SetNX(c, k, v, e);
  }
  std::unique_ptr<stores::redisdb::Pipeline> TxPipeline() override { return real_->TxPipeline(); }
  Result<std::string> Ping(const Context& c) override { return real_->Ping(c); }
  Status Close() override { return real_->Close(); }

 private:
  std::shared_ptr<stores::redisdb::Client> real_;
  // Guards `shut_`, `held_` and `reads_`.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string shut_, held_;
  std::map<std::string, int> reads_;
};

// While one project's token is being read, the other callers for that project wait for that one
// read (each within its own deadline) and other projects' lookups go on.
TEST_F(ApiClientTest, OneTokenReadPerProjectAtATimeOthersGoOn) {
  auto gated = std::make_shared<GatedRedis>(redis_);
  // Built directly because MakeClient would use the plain connection; the clock is the same one.
  auto client =
      NewClient(gated, Config{"http", http_.Host(), 5}, [this] { return now_.load(); })->component;
  const std::string slow = Project("slow-tok");
  const std::string other = Project("other-tok");
  // Both tokens are stored by now, and through `redis_`, so the gate and the counts see only what
  // the client reads.
  gated->Shut(slow);

  std::vector<std::thread> waiting;
  std::atomic<int> got{0};
  for (int i = 0; i < 3; ++i) {
    waiting.emplace_back([&] {
      auto tok = client->FindToken(ctx_, slow);
      if (tok && tok->AccessToken == "slow-tok") ++got;
    });
  }
  // From here one read is known to be under way and stuck, so the next lookups really run beside
  // it.
  ASSERT_TRUE(gated->WaitHeld(slow));

  // Would block if the client held one lock for all projects during a read, as the gate is opened
  // only further down.
  auto quick = client->FindToken(ctx_, other);
  ASSERT_TRUE(quick.has_value()) << quick.error().Message();
  EXPECT_EQ(quick->AccessToken, "other-tok");

  // A fourth caller for the held project: it gives up after its own 100 ms and must not cancel the
  // read the others wait for.
  auto [short_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(100));
  auto gave_up = client->FindToken(short_ctx, slow);
  cancel();
  EXPECT_FALSE(gave_up.has_value());

  gated->Open();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(got.load(), 3);
  // One read serves all the callers. The count does not depend on timing: a thread that starts
  // late, after the gate opens, finds the token kept, since it expires at 2000 and the clock
  // stands at 1000.
  EXPECT_EQ(gated->Reads(slow), 1);
  EXPECT_EQ(gated->Reads(other), 1);
}

}  // namespace
}  // namespace rowlark::service::api

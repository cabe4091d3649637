// The OAuth server's answer carries the access token: a malformed answer fails the fetch with an
// error that says where it is broken, never with the answer's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "service/gateway/internal.h"

namespace rowlark::service::gateway {
namespace {

TEST(TokenSource, AMalformedAnswerIsNotQuoted) {
  const std::string answers[] = {
      R"({"access_token":"oauth-canary-7Hk2","expires_in":3600)",
      R"({"access_token":"oauth-canary-7Hk2\q","expires_in":3600})",
      R"({"access_token":oauth-canary-7Hk2})",
      R"({"access_token":"oauth-canary-7Hk2"} {"more":1})",
  };
  std::string answer;
  httplib::Server auth;
  auth.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  const int port = auth.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { auth.listen_after_bind(); });
  struct StopAuth {
    httplib::Server& s;
    ~StopAuth() { s.stop(); }
  } stop{auth};

  for (const std::string& a : answers) {
    answer = a;
    TokenSource tokens(OAuthOptions{"id", "secret", fmt::format("http://127.0.0.1:{}/token", port),
                                    "aud"});
    auto token = tokens.Token(Context::Background());
    ASSERT_FALSE(token.has_value()) << a;
    EXPECT_THAT(token.error().Message(), ::testing::HasSubstr("oauth token: [json.exception"));
    EXPECT_EQ(token.error().Message().find("canary"), std::string::npos) << token.error().Message();
  }
}

}  // namespace
}  // namespace rowlark::service::gateway

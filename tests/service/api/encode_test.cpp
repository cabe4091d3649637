/*
 * Pins the exact text the API client sends and how it reads replies: escaped paths and queries,
 * header names, bodies, the host chosen for a service, and the errors raised on failure. Each test
 * builds its own inputs and shares no state, so they can run in any order. Most compare against
 * literal strings, so a change of one escaped byte fails here. Two tests expand the resource and
 * service macro lists, so an entry added to either list is checked without editing the test.
 */
#include "service/api/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/api/http.h"
#include "service/errors/response.h"

namespace rowlark::service::api {
namespace {

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  struct Case {
    // These are std::string, not const char*, because the last case holds a NUL byte; its explicit
    // length of 2 keeps the 0x7F that follows.
    std::string in, want;
  } cases[] = {
      {"table/data/ext_pump", "table/data/ext_pump"},
      {"a b", "a%20b"},
      {"$&+,;=:@/-_.~", "$&+,;=:@/-_.~"},
      {"?#%[]\"<>{}|\\^`'!*()", "%3F%23%25%5B%5D%22%3C%3E%7B%7D%7C%5C%5E%60%27%21%2A%28%29"},
      {"泵", "%E6%B3%B5"},
      {std::string("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

// A slash inside a value must become %2F, or it would split the segment in two. A bare "." or ".."
// is refused instead of escaped, since URL handling treats even the %2E form as a dot segment.
// Dots within a longer value, as in "..%2Fx" or "...", are harmless and stay.
TEST(EscapePathValue, KeepsAValueOneSegment) {
  EXPECT_EQ(EscapePathValue("a/b").value(), "a%2Fb");
  EXPECT_EQ(EscapePathValue("../x").value(), "..%2Fx");
  EXPECT_EQ(EscapePathValue("5f1a.v2").value(), "5f1a.v2");
  EXPECT_EQ(EscapePathValue("...").value(), "...");
  for (const char* bad : {".", ".."}) {
    auto r = EscapePathValue(bad);
    // Must be ASSERT: the next line reads r.error(), which is valid only when there is no value.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), errors::Code::kInvalidArgument);
  }
}

TEST(EncodeQuery, SortsByNameAndFormEncodes) {
  // The pairs go in as query, archive and come out sorted. A space is "+" here, whereas EscapePath
  // writes it as %20.
  EXPECT_EQ(EncodeQuery({{"query", "{\"a\":\"x y\"}"}, {"archive", "false"}}),
            "archive=false&query=%7B%22a%22%3A%22x+y%22%7D");
  // A literal plus has to become %2B, because a bare one would be read back as a space.
  EXPECT_EQ(QueryEscape("a+b/c~d-e_f.g*h"), "a%2Bb%2Fc~d-e_f.g%2Ah");
  EXPECT_EQ(EncodeQuery({}), "");
}

// The third field is the plain path, escaped on output. When the fourth is set it is already
// escaped and replaces the third verbatim: "p" vanishes and x%2Fy is not escaped again to x%252Fy.
// The extra parentheses keep the macro from splitting the braces at their commas.
TEST(URL, WritesOneSlashBetweenHostAndPathAndTheQueryWhenPresent) {
  EXPECT_EQ((URL{"http", "h:1", "a b/c", "", ""}).String(), "http://h:1/a%20b/c");
  EXPECT_EQ((URL{"https", "h", "p", "x%2Fy", "q=1"}).String(), "https://h/x%2Fy?q=1");
}

// Case, parameters and outer spaces are ignored. A plain prefix match would not do, as json-seq
// counts and jsonp does not; the main type matters too, since text/json passes and image/json
// fails.
TEST(IsJSONType, MatchesJsonMediaTypes) {
  struct Case {
    const char* ct;
    bool want;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/json-seq", true},
      {" application/json ", true},
      {"text/plain", false},
      {"application/jsonp", false},
      {"image/json", false},
      {"application/xml", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONType(c.ct), c.want) << c.ct;
}

TEST(CanonicalHeaderKey, CapitalisesEveryWord) {
  EXPECT_EQ(CanonicalHeaderKey("x-request-project"), "X-Request-Project");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  // A space is not allowed in a header name, so the key comes back untouched, not half
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  \t\n资源不存在\r\n"), "资源不存在");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x y\xC2\xA0"), "x y");  // U+3000, U+00A0
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xE6\xB3\xB5"),
            "\xE6\xB3\xB5");  // a non-space rune ending in a continuation byte
}

// An empty optional means no body at all, which both an absent body and a JSON null give. A JSON
// string is sent raw, without quotes.
TEST(Body, TextGoesUnchangedAndValuesAsCompactJson) {
  EXPECT_EQ(Body().Bytes().value(), std::nullopt);
  EXPECT_EQ(Body("{not json").Bytes().value(), "{not json");
  EXPECT_EQ(Body(json::Value("raw text")).Bytes().value(), "raw text");
  EXPECT_EQ(Body(json::Value()).Bytes().value(), std::nullopt);
  EXPECT_EQ(Body(json::Value{{"b", 1}, {"a", "<&>"}}).Bytes().value(),
            R"({"a":"\u003c\u0026\u003e","b":1})");
  // Unlike json::Value, json::Ordered keeps insertion order, so z stays ahead of a.
  json::Ordered rec;
  rec["z"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(Body(rec).Bytes().value(), R"({"z":1,"a":2})");
  // JSON has no way to write NaN, so encoding reports an error instead of a body.
  EXPECT_FALSE(Body(json::Value::array({std::nan("")})).Bytes().has_value());
}

// The REST metrics are labelled with the first path segment, and their series are made at start
// from ServiceSegments: every operation's path must begin with its service's segment.
TEST(ServiceSegments, BeginEveryOperationsPath) {
  const std::vector<std::string> segments = ServiceSegments();
  struct Op {
    const char* name;
    Service service;
    // A list entry's Method and Shape are dropped; only its name, service and path are needed.
    std::string_view path;
  } ops[] = {
#define ROWLARK_API_TEST_OP(Name, Method, Svc, Path, Shape) {#Name, Service::k##Svc, Path},
      ROWLARK_API_RESOURCES(ROWLARK_API_TEST_OP)
#undef ROWLARK_API_TEST_OP
  };
  for (const auto& op : ops) {
    // The Service value is the index into the segments, so enum and list must keep the same order;
    // at() throws if the list is too short.
    const std::string& segment = segments.at(static_cast<size_t>(op.service));
    // A path such as "table/data/x" yields "table". With no slash, find gives npos and the whole
    // path is compared.
    EXPECT_EQ(op.path.substr(0, op.path.find('/')), segment) << op.name;
  }
  EXPECT_EQ(segments.front(), "core");
  EXPECT_EQ(segments.back(), "spm");
}

TEST(Config, AppliesDefaultsAndPicksServiceHosts) {
  Config c = Config{}.WithDefaults();
  EXPECT_EQ(c.Schema, "http");
  EXPECT_EQ(c.Timeout, 60);
  EXPECT_EQ(c.HostOf(Service::kTable), c.TableHost);
  EXPECT_EQ(c.HostOf(Service::kSpm), c.SpmHost);
  // The fields are filled by position, so reordering Config's members would change what this sets.
  // A negative timeout counts as set and is not replaced by 60.
  Config n = Config{"https", "gw:80", -1}.WithDefaults();
  EXPECT_EQ(n.Schema, "https");
  EXPECT_EQ(n.Timeout, -1);
  EXPECT_EQ(n.HostOf(Service::kCore), "gw:80");
}

TEST(Config, FromSettingsKeepsDefaultsOfEmptyEntries) {
  config::API api;
  api.Timeout = 5;
  config::APIServices services;
  services.Table = "tables:1";
  Config c = Config::From(api, services);
  EXPECT_EQ(c.Schema, "http");
  EXPECT_EQ(c.Timeout, 5);
  EXPECT_EQ(c.MaxReplyBytes, api.MaxReplyBytes);
  EXPECT_EQ(c.HostOf(Service::kTable), "tables:1");
  EXPECT_EQ(c.HostOf(Service::kCore), Config{}.CoreHost);
  EXPECT_EQ(Config::From({}, {}).Timeout, 60);
}

// Each settings entry reaches its own service, and only that one.
TEST(Config, EachServiceEntryReachesItsService) {
  config::APIServices services;
// Each entry gets a value made from its own name, such as "Table:1", so two swapped services would
// show up as a mismatch.
#define SET_ENTRY(Name, Default) services.Name = #Name ":1";
  ROWLARK_API_SERVICES(SET_ENTRY)
#undef SET_ENTRY
  Config c = Config::From({}, services);
  // Left without WithDefaults, to show that the hosts in the macro list are already the member
  // defaults.
  const Config defaults;
#define CHECK_ENTRY(Name, Default)                    \
  EXPECT_EQ(c.HostOf(Service::k##Name), #Name ":1"); \
  EXPECT_EQ(defaults.HostOf(Service::k##Name), Default);
  ROWLARK_API_SERVICES(CHECK_ENTRY)
#undef CHECK_ENTRY
}

// Services written in Go send an empty list as null; no reply at all reads the same.
TEST(ListOf, NothingAndNullAreTheEmptyList) {
  EXPECT_EQ(ListOf(std::nullopt), json::Value::array());
  EXPECT_EQ(ListOf(json::Value()), json::Value::array());
  EXPECT_EQ(ListOf(json::Value::array({1, 2})), json::Value::array({1, 2}));
  // A value that is not a list passes through unchanged instead of being hidden as an empty one.
  EXPECT_EQ(ListOf(json::Value{{"a", 1}}), (json::Value{{"a", 1}}));  // the caller rejects it
}

TEST(ResponseError, MessageComesFromTheUnderlyingErrorWhenPresent) {
  errors::ResponseError e = errors::New400Response("字段{}无效", "name");
  EXPECT_EQ(e.Code, 400);
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Text(), "字段name无效");
  EXPECT_EQ(errors::Error(e).code(), errors::Code::kInvalidArgument);
  // Once ERR is set it overrides the formatted text, both in Text() and in the converted Error.
  e.ERR = errors::Error("底层错误", errors::Code::kUnavailable);
  EXPECT_EQ(e.Text(), "底层错误");
  EXPECT_EQ(errors::Error(e).Message(), "底层错误");
  EXPECT_EQ(errors::ErrNotFound.Code, 404);
  EXPECT_EQ(errors::ErrNotFound.Text(), "资源不存在");
  EXPECT_EQ(errors::ErrTooManyRequests.StatusCode, 429);
  EXPECT_EQ(errors::ErrUserDisable.Text(), "用户被禁用，请联系管理员");
}

TEST(StackError, KeepsMessageAndCodeAndRecordsTheStack) {
  errors::StackError e = errors::New("出错了");
  EXPECT_EQ(e.Message(), "出错了");
  EXPECT_FALSE(e.Stack().empty());
  errors::StackError w = errors::WithStack(errors::Error("x", errors::Code::kNotFound));
  // Equality holds after conversion, so the recorded stack does not affect how errors compare.
  EXPECT_EQ(errors::Error(w), errors::Error("x", errors::Code::kNotFound));
  // A successful Status stays a success; wrapping must not turn it into an error.
  EXPECT_TRUE(errors::WithStack(Status{}).has_value());
}

}  // namespace
}  // namespace rowlark::service::api

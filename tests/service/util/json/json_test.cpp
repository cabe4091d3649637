/*
 * Checks JSON writing and reading by exact text: values are marshalled and compared with the
 * expected bytes, and texts are parsed and inspected or marshalled again. The writer tests fix
 * number forms, escaping, member order and indentation, and the later round trip relies on those
 * same forms. The reader tests run the usual reader beside the full one, which must agree on
 * values and error messages, and beside the one for secrets, whose errors must not quote the
 * input. The tests share no state, so they can run in any order.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/json/same_value.h"

namespace json = rowlark::service::json;

namespace {

// A value that cannot be written fails the test here and yields an empty string, so the caller's
// comparison still runs instead of reading a missing result.
std::string M(const json::Value& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : "";
}

TEST(JsonWriter, NumbersUseShortestRoundTripForm) {
  // Plain notation holds from 1e-6 up to, but not including, 1e21; outside that range an exponent
  // is used. It carries a sign when positive and no leading zero, so 1e-7 is not written as
  // "1e-07". The digits are the fewest that read back to the same double: 0.1 + 0.2 needs 17.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {10, "10"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double
      {0.1 + 0.2, "0.30000000000000004"},
      {-123456789.125, "-123456789.125"},
      {1.2345e-10, "1.2345e-10"},
      {5e300, "5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(M(json::Value(c.in)), c.out) << c.out;
}

TEST(JsonWriter, NonFiniteNumbersAreErrors) {
  EXPECT_FALSE(json::Marshal(json::Value(std::nan(""))).has_value());
  // JSON has no notation for infinity, and one such number deep inside makes the whole document
  // fail instead of turning into null.
  EXPECT_FALSE(json::Marshal(json::Value{{"a", INFINITY}}).has_value());
}

TEST(JsonWriter, StringsAreEscapedForThePeers) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"bad \xff\xfe utf8 \xe4\xb8", R"("bad \ufffd\ufffd utf8 \ufffd\ufffd")"},
      {"今天 上周 前3天", "\"今天 上周 前3天\""},
      {"\\ back", R"("\\ back")"},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(M(json::Value(c.in)), c.out);
}

TEST(JsonWriter, MapsSortedRecordsInDeclaredOrder) {
  // Names sort by their bytes: "Z" is 0x5A, "a" is 0x61, and "é" starts with 0xC3 in UTF-8, so it
  // comes last.
  json::Value map = {{"b", 1}, {"a", json::Value::array()}, {"Z", json::Value::object()}, {"é", nullptr}};
  EXPECT_EQ(M(map), R"({"Z":{},"a":[],"b":1,"é":null})");
  // An Ordered record keeps the order of insertion, so "zeta" stays ahead of "alpha".
  json::Ordered rec;
  rec["zeta"] = 1.0;
  rec["alpha"] = "x";
  EXPECT_EQ(*json::Marshal(rec), R"({"zeta":1,"alpha":"x"})");
}

TEST(JsonWriter, IndentedForm) {
  json::Value v = {{"a", {1, 2}}, {"b", json::Value::object()}};
  // The last argument is the indent for one level, so the list items get two spaces. An empty
  // object stays on one line.
  EXPECT_EQ(*json::MarshalIndent(v, "", " "), "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}");
}

TEST(JsonReader, NumbersBecomeDoubles) {
  auto v = json::Unmarshal(R"({"i":5,"big":9007199254740993,"neg":-3,"f":1.5e3,"huge":123456789012345678901234567890})");
  ASSERT_TRUE(v.has_value());
  // Integers become doubles as well, so code that reads a value need not ask which number type it
  // holds. The price is precision above 2^53, as the next check shows.
  for (const auto& [k, n] : v->items()) EXPECT_TRUE(n.is_number_float()) << k;
  EXPECT_EQ(M((*v)["big"]), "9007199254740992");
  // Members come back sorted, not in the order of the input, and the 30-digit number is beyond
  // 1e21 and so gets an exponent.
  EXPECT_EQ(M(*v), R"({"big":9007199254740992,"f":1500,"huge":1.2345678901234568e+29,"i":5,"neg":-3})");
}

// The reader's shortcut for well-formed documents must give what the full reader gives, value for
// value (a negative zero included) and error for error.
TEST(JsonReader, TheShortcutReadsAsTheFullReader) {
  // Seventy nested lists round a single number, a deep but valid document.
  const std::string deep = std::string(70, '[') + "1" + std::string(70, ']');
  // Covers sound documents, duplicate names, escapes, lone surrogates, broken UTF-8, a byte order
  // mark, number limits, bad literals and cut-off text. Those with a NUL are built with an
  // explicit length, as the string would otherwise end at the NUL and the case would test
  // something else.
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      R"({"a":1,"a":2,"b":{"x":1},"b":"later"})",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d\ud83d\ude00","\u0000","\u00"])",
      R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])", R"(["\x"])",
      R"(["\uD83D\uDE00","\u00E9"])", R"(["\u12G4"])",
      "[\"tab\there\"]",
      "[\"\x7f\xc3\xa9\"]",
      "[\"\xff\xfe bad utf-8\"]",
      "\xef\xbb\xbf{\"bom\":1}",
      "[-0,-0.0,0,-0e3,0.5,-1.25e-3,1E2,1e+2]",
      "[9007199254740993,18446744073709551615,18446744073709551616,-9223372036854775809]",
      "[123456789012345678901234567890,1e308,1e-320,1e-400,1e400,-1e400]",
      "[01]", "[1.]", "[.5]", "[+1]", "[1e]", "[-]", "[0x1]", "[1.5e+]", "[Infinity]", "[NaN]",
      "[tru]", "[nul]", "truex", "nulls", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[1 2]",
      "", "   ", "\"text\"", "42", "null", "{\"a\":1} x", "[", "{", "]",
      deep, std::string(10001, '[') + std::string(10001, ']'),
      std::string("{\"a\":1}\0x", 9), std::string("{\"a\":1}\0", 8), std::string("{\"a\":1} \0 ", 10),
      std::string("\0{}", 3), std::string("{\"a\":1\0}", 9), std::string("[\"a\0b\"]", 7),
  };
  for (const std::string& text : cases) {
    auto quick = json::Unmarshal(text);
    auto full = json::UnmarshalFullyForTest(text);
    // Both readers must first agree on whether the text is valid; only then is there a pair of
    // values or a pair of errors to compare.
    ASSERT_EQ(quick.has_value(), full.has_value()) << text;
    if (quick) {
      // Plain equality of doubles takes -0 and 0 as the same, so the values are compared with
      // SameValue.
      EXPECT_TRUE(rowlark::testing::SameValue(*quick, *full)) << text << "\n" << M(*quick) << "\n" << M(*full);
    } else {
      EXPECT_EQ(quick.error().Message(), full.error().Message()) << text;
    }
  }
}

TEST(JsonReader, BadInputIsAClearError) {
  struct Case {
    std::string in;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"{", "truncated"},
      {"{\"a\":1} x", "trailing data"},
      {"1e400", "out of range"},
      {std::string(20000, '['), "too deep"},
      {"\x89PNG\r\n\x1a\n\0\0", "binary"},
      {std::string("{\"a\":1}\0x", 9), "trailing data after a NUL byte"},
      {std::string("{\"a\":1}\n\0", 9), "a NUL byte after the value"},
  };
  for (const auto& c : cases) {
    // The shortcut and the full reader both have to refuse each text, so neither can accept what
    // the other rejects.
    for (const auto& read : {json::Unmarshal, json::UnmarshalFullyForTest}) {
      auto v = read(c.in);
      EXPECT_FALSE(v.has_value()) << c.why;
      if (!v) {
        EXPECT_FALSE(v.error().Message().empty());
      }
    }
  }
}

TEST(JsonReader, NestingLimitAndMessages) {
  // kMaxDepth levels of containers inside the outermost one are read; one more is refused, for
  // lists, objects, member names and scalars alike.
  auto nested = [](int levels, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  // An empty innermost list may sit at kMaxDepth + 1 containers. A scalar counts as a level of its
  // own, so "1" is accepted inside kMaxDepth lists and refused inside one more.
  EXPECT_TRUE(json::Unmarshal(nested(json::kMaxDepth + 1, "[", "", "]")));
  EXPECT_FALSE(json::Unmarshal(nested(json::kMaxDepth + 2, "[", "", "]")));
  EXPECT_TRUE(json::Unmarshal(nested(json::kMaxDepth, "[", "1", "]")));
  EXPECT_FALSE(json::Unmarshal(nested(json::kMaxDepth + 1, "[", "1", "]")));
  EXPECT_TRUE(json::Unmarshal(nested(json::kMaxDepth, R"({"a":)", "{}", "}")));
  // The same number of outer objects as the line before, but the innermost one now has a member,
  // whose name lies one level deeper and passes the limit.
  EXPECT_FALSE(json::Unmarshal(nested(json::kMaxDepth, R"({"a":)", R"({"k":null})", "}")));
  EXPECT_EQ(json::Unmarshal(nested(json::kMaxDepth + 1, "[", "1", "]")).error().Message(),
            "exceeded max depth");
  EXPECT_EQ(json::Unmarshal("[1e400]").error().Message(),
            "[json.exception.out_of_range.406] number overflow parsing '1e400'");
  // Column 9 is the "x": the object takes seven characters and the space is the eighth. The "last
  // read" part quotes the document, which is why secrets need a reader of their own.
  EXPECT_EQ(json::Unmarshal(R"({"a":1} x)").error().Message(),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
            "parsing value - invalid literal; last read: '1} x'; expected end of input");
  // Numbers in every lexical form become doubles, "-0" included.
  auto v = json::Unmarshal(R"([-0, 0, -0.0, 18446744073709551615, -9223372036854775808, 1e2])");
  ASSERT_TRUE(v);
  for (const auto& n : *v) EXPECT_TRUE(n.is_number_float());
  // 18446744073709551615 rounds to 2^64, and the shortest digits that identify this double are
  // padded with zeros to 18446744073709552000.
  EXPECT_EQ(json::Marshal(*v).value_or(""), "[-0,0,-0,18446744073709552000,-9223372036854776000,100]");
}

// A document that carries a secret: wherever it breaks, the error says where and what was
// expected, and never quotes what was read (the parser's own message would).
TEST(JsonReader, SecretDocumentErrorsQuoteNothingOfIt) {
  // The middle part is a marker the loop searches for, so any message that quotes the token's
  // payload is caught.
  const std::string secret = "eyJhbGciOi.s3cr3t-Payload.sig";
  // Each text breaks at a different place: inside the string, before it, after it, or in a number
  // too large for a double. In the second, the 15 characters before the unquoted value put the
  // error at column 16. The last one imitates the parser's own wording inside the secret, which
  // must not mislead whatever strips the quotation.
  struct Case {
    std::string in;
    std::string says;  // part of the message that tells where or what
  } cases[] = {
      {R"({"accessToken":")" + secret, "missing closing quote"},
      {R"({"accessToken":)" + secret + "}", "line 1, column 16"},
      {R"({"accessToken":")" + secret + R"(\\x\q"})", "invalid string"},
      {R"({"accessToken":")" + secret + R"(\u12G4"})", R"('\u' must be followed by 4 hex digits)"},
      {R"({"accessToken":")" + secret + "\\n\n\"}", "control character"},
      {R"({"accessToken" ")" + secret + "\"}", "expected ':'"},
      {R"({"accessToken":"x"} )" + secret, "expected end of input"},
      {R"({"expiresAt":1)" + std::string(400, '0') + "}", "number overflow at byte"},
      {R"({"accessToken":")" + secret + "'; expected ':'", "missing closing quote"},
  };
  for (const auto& c : cases) {
    auto v = json::UnmarshalSecret(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    const std::string& m = v.error().Message();
    EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
    // "last read" is how the parser introduces the text it quotes, so its absence shows that the
    // quotation is gone and not just the marker.
    EXPECT_EQ(m.find("last read"), std::string::npos) << m;
    EXPECT_NE(m.find(c.says), std::string::npos) << m;
    // The same text read without care shows what the careful reader leaves out.
    auto careless = json::Unmarshal(c.in);
    ASSERT_FALSE(careless.has_value());
  }
  // Shows that the plain reader does quote the marker for the first text. Without this, the
  // absence checks above would pass even if no message ever quoted input.
  EXPECT_NE(json::Unmarshal(cases[0].in).error().Message().find("s3cr3t"), std::string::npos);
  // Valid documents read alike either way.
  EXPECT_EQ(json::UnmarshalSecret(R"({"a":[1,"x"]})").value(), json::Unmarshal(R"({"a":[1,"x"]})").value());
}

TEST(JsonReader, InvalidUtf8ReadsAsReplacementCharacter) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "\xffb"
  // would be read as a single character.
  auto v = json::Unmarshal("\"a\xff" "b\"");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD" "b");
}

TEST(JsonReader, RoundTripKeepsText) {
  // The text is already in the writer's own form: names sorted by byte, no spaces, "<" and U+2028
  // escaped. That is what allows an exact comparison, since any other spelling would be normalised
  // on the way.
  const std::string text = R"({"#project":"p1","list":[1,"二",true,null,{"x":0.5}],"s":"\u003c\u2028"})";
  auto v = json::Unmarshal(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(M(*v), text);
}

TEST(JsonStream, DecoderAndEncoder) {
  // Four values of different kinds follow each other in one stream. Decode takes one per call and
  // leaves the rest, so the calls must come in this order.
  std::istringstream in(R"({"a":1} [2,3] "s" 4)");
  auto d = json::NewDecoder(in);
  EXPECT_EQ(M(*d.Decode()), R"({"a":1})");
  EXPECT_EQ(M(*d.Decode()), "[2,3]");
  EXPECT_EQ(M(*d.Decode()), R"("s")");
  EXPECT_EQ(M(*d.Decode()), "4");
  // The end of the stream is reported as an error, which is how a reading loop knows to stop.
  EXPECT_FALSE(d.Decode().has_value());
  std::ostringstream out;
  auto e = json::NewEncoder(out);
  ASSERT_TRUE(e.Encode(json::Value{{"k", "<"}}).has_value());
  // The encoder ends the value with a newline, which Marshal does not add, and escapes "<" as
  // Marshal does.
  EXPECT_EQ(out.str(), "{\"k\":\"\\u003c\"}\n");
}

}  // namespace

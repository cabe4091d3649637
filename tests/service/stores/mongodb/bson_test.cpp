/*
 * Checks the conversion between JSON values and BSON documents in memory, with no server. ToBson
 * and ToBsonArray build a document, FromBson reads it back, and the outcome is compared as a whole
 * JSON value or inspected with the driver's iterator. The trip is not symmetric: forms such as
 * $oid and $date go in as typed values and come back as plain text, and numbers come back as
 * doubles. Conversions report failure through their result, so a result is checked before its
 * value is used.
 */
#include "service/stores/mongodb/bson.h"

#include <gtest/gtest.h>

#include <string>

namespace rowlark::service::stores::mongodb {
namespace {

json::Value Parse(const char* text) { return json::Value::parse(text); }

// JSON -> BSON -> JSON: what a caller gets back for what it stored (by the read rules).
TEST(BsonTest, RoundTripTable) {
  // Input and expected output are kept apart because the trip loses type marks: {"$date":-1} goes
  // in and the text for one millisecond before 1970 comes out.
  struct Case {
    const char* name;
    json::Value in;
    json::Value out;
  };
  const Case cases[] = {
      {"scalars", Parse(R"({"s":"文本","b":true,"n":null,"d":1.5,"neg":-2})"),
       Parse(R"({"s":"文本","b":true,"n":null,"d":1.5,"neg":-2.0})")},
      {"nested", Parse(R"({"a":{"b":[1,{"c":[]},"x"]},"e":{}})"),
       Parse(R"({"a":{"b":[1.0,{"c":[]},"x"]},"e":{}})")},
      {"integers from code become numbers", json::Value{{"i", 7}, {"big", int64_t{1} << 40}},
       json::Value{{"i", 7.0}, {"big", 1099511627776.0}}},
      {"object id", Parse(R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"}})"),
       Parse(R"({"_id":"65a1b2c3d4e5f60718293a4b"})")},
      {"hex text stays text", Parse(R"({"_id":"65a1b2c3d4e5f60718293a4b"})"),
       Parse(R"({"_id":"65a1b2c3d4e5f60718293a4b"})")},
      {"date from ms", Parse(R"({"t":{"$date":1714552200123}})"),
       Parse(R"({"t":"2024-05-01T08:30:00.123Z"})")},
      {"date from text with offset", Parse(R"({"t":{"$date":"2024-05-01T16:30:00+08:00"}})"),
       Parse(R"({"t":"2024-05-01T08:30:00.000Z"})")},
      {"date before 1970", Parse(R"({"t":{"$date":-1}})"), Parse(R"({"t":"1969-12-31T23:59:59.999Z"})")},
      {"date as numberLong", Parse(R"({"t":{"$date":{"$numberLong":"0"}}})"),
       Parse(R"({"t":"1970-01-01T00:00:00.000Z"})")},
      {"binary", Parse(R"({"b":{"$binary":{"base64":"AAEC/w==","subType":"00"}}})"),
       Parse(R"({"b":"AAEC/w=="})")},
      {"operator objects are ordinary", Parse(R"({"q":{"$in":[1,2]},"$or":[{"a":1}]})"),
       Parse(R"({"q":{"$in":[1.0,2.0]},"$or":[{"a":1.0}]})")},
  };
  for (const auto& c : cases) {
    auto b = ToBson(c.in);
    ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
    auto back = FromBson(*b->get());
    ASSERT_TRUE(back) << c.name << ": " << back.error().Message();
    EXPECT_EQ(*back, c.out) << c.name;
  }
}

TEST(BsonTest, WritesTheBsonTypesCallersRelyOn) {
  auto b = ToBson(Parse(R"({"d":2.5,"i":3,"o":{"$oid":"65a1b2c3d4e5f60718293a4b"},"t":{"$date":5}})"));
  ASSERT_TRUE(b);
  bson_iter_t it;
  // The iterator is shared by the lookups. Finding a key starts again from the head of the
  // document, so the keys may be asked for in any order.
  auto type_of = [&](const char* key) {
    EXPECT_TRUE(bson_iter_init_find(&it, b->get(), key)) << key;
    return bson_iter_type(&it);
  };
  EXPECT_EQ(type_of("d"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(type_of("i"), BSON_TYPE_INT32);  // $limit and $skip need integral numbers
  EXPECT_EQ(type_of("o"), BSON_TYPE_OID);
  EXPECT_EQ(type_of("t"), BSON_TYPE_DATE_TIME);
  // A number read back from JSON text is a double and stays one.
  auto parsed = json::Unmarshal(R"({"n":10})");
  ASSERT_TRUE(parsed);
  auto b2 = ToBson(*parsed);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(bson_iter_init_find(&it, b2->get(), "n"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DOUBLE);
}

TEST(BsonTest, ReadsServerTypes) {
  bson_decimal128_t dec;
  ASSERT_TRUE(bson_decimal128_from_string("12.25", &dec));
  // The values are chosen to compare exactly as doubles: 12.25 has a finite binary form, and 2^53
  // = 9007199254740992 still fits a double without rounding.
  bson_t* doc = BCON_NEW("i32", BCON_INT32(-4), "i64", BCON_INT64(int64_t{1} << 53), "dec",
                 BCON_DECIMAL128(&dec), "ts", BCON_TIMESTAMP(10, 2), "re", BCON_REGEX("^a", "i"),
                 "mk", BCON_MAXKEY, "sym", BCON_SYMBOL("s"));
  Bson owned(doc);
  auto v = FromBson(*owned.get());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, Parse(R"({"i32":-4.0,"i64":9007199254740992.0,"dec":12.25,"ts":{"t":10.0,"i":2.0},
                          "re":{"$regex":"^a","$options":"i"},"mk":null,"sym":"s"})"));
  // Asks for the kind of number itself, apart from the comparison of whole values above.
  EXPECT_TRUE((*v)["i32"].is_number_float());
}

TEST(BsonTest, InvalidUtf8ReadsAsReplacementCharacters) {
  // The driver hands texts over unchecked; they must read as the JSON reader would read them.
  bson_t* doc = bson_new();
  // The literal is split because "\xc3b" would be read as one long hex escape. The byte c3 opens a
  // two-byte sequence that b cannot finish, so c3 alone is replaced and b survives.
  ASSERT_TRUE(bson_append_utf8(doc, "k\xff", 2, "a\xc3" "b", 3));
  ASSERT_TRUE(bson_append_symbol(doc, "sym", 3, "\xfe", 1));
  Bson owned(doc);
  auto v = FromBson(*owned.get());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, Parse(R"({"k\ufffd":"a\ufffdb","sym":"\ufffd"})"));
  EXPECT_EQ(*v, *json::Unmarshal(json::Marshal(*v).value_or("")));
}

TEST(BsonTest, RefusesWhatCannotBeADocument) {
  struct Case {
    const char* name;
    json::Value in;
  };
  // The key with a NUL needs the explicit length 3; built from a plain literal it would end at "a"
  // and be a valid key.
  const Case cases[] = {
      {"not an object", Parse("[1,2]")},
      {"bad $oid", Parse(R"({"_id":{"$oid":"xyz"}})")},
      {"bad $date text", Parse(R"({"t":{"$date":"yesterday"}})")},
      {"$date out of range", Parse(R"({"t":{"$date":1e300}})")},
      {"bad base64", Parse(R"({"b":{"$binary":{"base64":"@@","subType":"00"}}})")},
      {"NUL in a key", json::Value{{std::string("a\0b", 3), 1}}},
  };
  for (const auto& c : cases) {
    auto b = ToBson(c.in);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().code(), errors::Code::kInvalidArgument) << c.name;
  }
  EXPECT_FALSE(ToBsonArray(Parse(R"({"a":1})")));
}

TEST(BsonTest, DeepNestingIsAnErrorNotACrash) {
  json::Value v = json::Value::object();
  // Each turn moves the value so far into a new object under "a", giving 5000 levels around the
  // empty object.
  for (int i = 0; i < 5000; ++i) v = json::Value{{"a", std::move(v)}};
  auto b = ToBson(v);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), errors::Code::kInvalidArgument);
}

TEST(BsonTest, PipelineAsArray) {
  auto b = ToBsonArray(Parse(R"([{"$match":{"a":1}},{"$limit":2}])"));
  ASSERT_TRUE(b);
  auto v = FromBson(*b->get());
  ASSERT_TRUE(v);
  // BSON stores an array as a document keyed by position, so reading the pipeline back as a
  // document gives an object with the keys "0" and "1".
  EXPECT_EQ(*v, Parse(R"({"0":{"$match":{"a":1.0}},"1":{"$limit":2.0}})"));
}

TEST(BsonTest, ObjectIDs) {
  std::string a = NewObjectID(), b = NewObjectID();
  EXPECT_TRUE(IsObjectIDHex(a));
  EXPECT_NE(a, b);
  // An id is 24 hex digits: this text has 23, and the next has 24 but ends in g.
  EXPECT_FALSE(IsObjectIDHex("65a1b2c3d4e5f60718293a4"));
  EXPECT_FALSE(IsObjectIDHex("65a1b2c3d4e5f60718293a4g"));
}

}  // namespace
}  // namespace rowlark::service::stores::mongodb

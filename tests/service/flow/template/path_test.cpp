/*
 * Checks how a path is looked up in a parsed JSON document and the two forms its result can take,
 * a plain text and a JSON value. One table runs each path against a shared document and compares
 * kind, text and value; a second test pins down how a whole object or list is written as text. A
 * path that leads nowhere is not an error but a result of its own kind, with an empty text and a
 * null value.
 */
#include "service/flow/template/path.h"

#include <gtest/gtest.h>

namespace rowlark::service::flow {
namespace {

constexpr std::string_view kDoc = R"( {"#project": "p1", "count": 5, "neg": -12, "ratio": 0.5, "tiny": 1e-7,
  "big": 1e21, "id": 12345678901234567890, "idf": 1.2345678901234567890e19, "nz": -0.0, "float1": 1.0, "name": "pu\"mp\u003c", "flag": true, "off": false, "nothing": null,
  "obj": {"a": [10, {"b": "x"}], "5": "five"}, "list": [ [1, 2] , "y" ], "a.b": 7, "#$time": "t",
  "$x": {"#y": 1}, "tricky": "}]{[,\\", "after": 8})";

struct Case {
  const char* path;
  PathResult::Kind kind;
  const char* text;
  const char* value;  // JSON text of the value form
};

TEST(PathTest, LooksUpAndConverts) {
  using K = PathResult::Kind;
  // Text spells numbers out in plain digits: 1e-7 reads as 0.0000001, and "id" as
  // 12345678901234567000, the digits a double keeps, though its value still equals
  // 12345678901234567890.
  const Case cases[] = {
      {"count", K::kNumber, "5", "5"},
      {"neg", K::kNumber, "-12", "-12"},
      {"ratio", K::kNumber, "0.5", "0.5"},
      {"tiny", K::kNumber, "0.0000001", "1e-7"},
      {"big", K::kNumber, "1000000000000000000000", "1e21"},
      {"float1", K::kNumber, "1", "1"},
      {"id", K::kNumber, "12345678901234567000", "12345678901234567890"},
      {"idf", K::kNumber, "12345678901234567000", "12345678901234567890"},
      {"nz", K::kNumber, "-0", "-0"},
      {"name", K::kString, "pu\"mp<", R"("pu\"mp<")"},
      {"flag", K::kTrue, "true", "true"},
      {"off", K::kFalse, "false", "false"},
      {"nothing", K::kNull, "", "null"},
      {"obj.a", K::kList, R"([10,{"b":"x"}])", R"([10,{"b":"x"}])"},
      {"obj.a.1.b", K::kString, "x", R"("x")"},
      {"obj.5", K::kString, "five", R"("five")"},
      {"list.0.1", K::kNumber, "2", "2"},
      {"list.1", K::kString, "y", R"("y")"},
      {"a\\.b", K::kNumber, "7", "7"},
      {"#$time", K::kString, "t", R"("t")"},
      {"$x.#y", K::kNumber, "1", "1"},
      {"tricky", K::kString, "}]{[,\\", R"("}]{[,\\")"},
      {"after", K::kNumber, "8", "8"},
      {"missing", K::kMissing, "", "null"},
      {"obj.a.2", K::kMissing, "", "null"},
      {"obj.a.x", K::kMissing, "", "null"},
      {"count.x", K::kMissing, "", "null"},
      {"a.b", K::kMissing, "", "null"},
  };
  const json::Value doc = *json::Unmarshal(kDoc);
  for (const auto& c : cases) {
    PathResult r = GetPath(doc, c.path);
    EXPECT_EQ(r.kind(), c.kind) << c.path;
    EXPECT_EQ(r.Text(), c.text) << c.path;
    EXPECT_EQ(r.Value(), *json::Unmarshal(c.value)) << c.path;
    // The form that takes the document gives the same result.
    EXPECT_EQ(GetPath(json::Value(doc), c.path).Value(), r.Value()) << c.path;
  }
}

TEST(PathTest, ContainersReadAsTheWriterWritesThem) {
  // A referenced object or list becomes text in the writer's form: sorted keys, no spaces, the
  // writer's numbers and escapes; a scalar document has no members.
  const json::Value doc = *json::Unmarshal(R"({"o": {"b": "<&>", "a": [1e21, 0.1, -0.0]}, "n": 3})");
  // Numbers inside a container are spelled differently from a lone one: 1e21 is 1e+21 here, where
  // the path "big" above gives 1000000000000000000000.
  EXPECT_EQ(GetPath(doc, "o").Text(), R"({"a":[1e+21,0.1,-0],"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(GetPath(doc, "o.a").Text(), "[1e+21,0.1,-0]");
  EXPECT_FALSE(GetPath(doc, "n.0").Exists());
  EXPECT_FALSE(GetPath(json::Value("text"), "0").Exists());
  EXPECT_FALSE(GetPath(doc, "").Exists());
}

}  // namespace
}  // namespace rowlark::service::flow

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
  const Case cases[] = {
      {"count", K::kNumber, "5", "5"},
      {"neg", K::kNumber, "-12", "-12"},
      {"ratio", K::kNumber, "0.5", "0.5"},
      {"tiny", K::kNumber, "0.0000001", "1e-7"},
      {"big", K::kNumber, "1000000000000000000000", "1e21"},
      {"float1", K::kNumber, "1", "1"},
      {"id", K::kNumber, "12345678901234567890", "12345678901234567890"},
      {"idf", K::kNumber, "12345678901234567000", "12345678901234567890"},
      {"nz", K::kNumber, "-0", "-0"},
      {"name", K::kString, "pu\"mp<", R"("pu\"mp<")"},
      {"flag", K::kTrue, "true", "true"},
      {"off", K::kFalse, "false", "false"},
      {"nothing", K::kNull, "", "null"},
      {"obj.a", K::kList, R"([10, {"b": "x"}])", R"([10,{"b":"x"}])"},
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
  for (const auto& c : cases) {
    PathResult r = GetPath(kDoc, c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.Text(), c.text) << c.path;
    EXPECT_EQ(r.Value(), *json::Unmarshal(c.value)) << c.path;
  }
}

TEST(PathTest, BrokenDocumentsGiveMissing) {
  for (const char* doc : {"", "{", R"({"a": )", R"({"a" 1})", R"({"a": "x)", R"([1, 2)", "nul"}) {
    EXPECT_FALSE(GetPath(doc, "a").Exists()) << doc;
  }
  // Deep nesting is skipped without recursion.
  // Variables are read from their written-back text, where a 20-digit id has its writer's form.
  auto written = json::Marshal(*json::Unmarshal(R"({"id": 12345678901234567890})"));
  EXPECT_EQ(GetPath(*written, "id").Text(), "12345678901234567000");
  std::string deep = R"({"skip": )" + std::string(200000, '[') + std::string(200000, ']') + R"(, "k": 1})";
  EXPECT_EQ(GetPath(deep, "k").Text(), "1");
}

}  // namespace
}  // namespace rowlark::service::flow

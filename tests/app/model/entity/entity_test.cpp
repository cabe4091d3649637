/*
 * Turns JSON text into the entity structs with Decode and checks the resulting fields, or the
 * error's message when a member has the wrong type. One case goes the other way through ToJSON and
 * back again. Nothing here reaches a store.
 */
#include "app/model/entity/entity.h"

#include <gtest/gtest.h>

namespace rowlark::app::model::entity {
namespace {

// Malformed text is recorded as a failure but yields a null value, which ExtFlowSettings accepts,
// so that recorded failure may be the only sign of a broken literal.
json::Value Parse(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

TEST(ExtFlowSettings, DecodesKnownMembersAndIgnoresOthers) {
  ExtFlowSettings s;
  // Unknown members sit at both levels, "x" inside the table and "extra" beside it.
  ASSERT_TRUE(Decode(Parse(R"({"table":{"id":"t1","name":"orders","title":"Orders","x":1},
      "selectType":"custom","selectOne":true,"query":{"filter":{"a":1}},"extra":[1,2]})"),
                     s));
  EXPECT_EQ(s.Table.ID, "t1");
  EXPECT_EQ(s.Table.Name, "orders");
  EXPECT_EQ(s.Table.Title, "Orders");
  EXPECT_EQ(s.SelectTyp, "custom");
  EXPECT_TRUE(s.SelectOne);
  EXPECT_EQ(s.Query, Parse(R"({"filter":{"a":1}})"));
}

TEST(ExtFlowSettings, AbsentAndNullMembersLeaveDefaults) {
  ExtFlowSettings s;
  ASSERT_TRUE(Decode(Parse(R"({"table":null,"selectOne":null,"query":null})"), s));
  EXPECT_EQ(s.Table.ID, "");
  EXPECT_FALSE(s.SelectOne);
  EXPECT_TRUE(s.Query.is_null());
  ASSERT_TRUE(Decode(Parse("null"), s));
}

TEST(ExtFlowSettings, WrongMemberTypeIsAnErrorNamingTheMember) {
  struct Case {
    const char* text;
    const char* member;
  };
  for (const Case& c : {
           Case{R"({"selectType":3})", "\"selectType\""},
           Case{R"({"selectOne":"true"})", "\"selectOne\""},
           Case{R"({"query":[1]})", "\"query\""},
           Case{R"({"query":"x"})", "\"query\""},
           Case{R"({"table":"t1"})", "\"table\""},
           Case{R"({"table":{"id":7}})", "\"id\""},
           Case{R"([1,2])", "ExtFlowSettings"},
       }) {
    ExtFlowSettings s;
    auto st = Decode(Parse(c.text), s);
    ASSERT_FALSE(st) << c.text;
    // The quotes belong to the expected text, so "id" cannot match inside a longer word. A nested
    // mistake names the inner member; an array in place of the whole object has no member to name,
    // so the type's name is expected.
    EXPECT_NE(st.error().Message().find(c.member), std::string::npos)
        << c.text << " -> " << st.error().Message();
  }
}

TEST(ExcelColNameTypeExt, RoundTripsInDeclaredOrder) {
  ExcelColNameTypeExt c{.Name = "列英文名", .DataType = "object", .FieldType = "orders",
                        .Required = true, .RelateTo = "ext_orders", .DbType = "",
                        .Format = "", .Layout = "", .RelateName = "a", .SpecialObj = "",
                        .Unique = true, .IsForeign = true, .RelateField = "b"};
  auto text = json::Marshal(ToJSON(c));
  ASSERT_TRUE(text);
  // Comparing text rather than values pins the member order, and shows that empty strings are
  // written out, not dropped.
  EXPECT_EQ(*text,
            R"({"name":"列英文名","type":"object","fieldType":"orders","required":true,)"
            R"("relateTo":"ext_orders","dbType":"","format":"","layout":"","relateName":"a",)"
            R"("specialObj":"","unique":true,"isForeign":true,"relateField":"b"})");
  ExcelColNameTypeExt back;
  ASSERT_TRUE(Decode(Parse(*text), back));
  EXPECT_EQ(back, c);
}

TEST(Table, DecodesFromAWorksheetDefinition) {
  Table t;
  ASSERT_TRUE(Decode(Parse(R"({"id":"w2","name":"orders","schema":{"properties":{}}})"), t));
  EXPECT_EQ(t.ID, "w2");
  EXPECT_EQ(t.Name, "orders");
  EXPECT_FALSE(Decode(Parse(R"({"name":false})"), t));
}

}  // namespace
}  // namespace rowlark::app::model::entity

// The task's pure steps, by table: the column map of a worksheet definition, the "@#$" rule and
// the replacement of relation values. The end-to-end test covers the task with real servers.
#include "app/bll/task/search_ext_table_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rowlark::app::bll {
namespace {

using model::entity::ExcelColNameTypeExt;
using model::entity::ExcelColNameTypeExtMap;
using model::entity::Table;

// Text that does not parse is recorded as a failure, and a default value is returned so the test
// can go on; the fatal ASSERT macros would need a function returning void.
json::Value J(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// A definition whose schema holds the given properties.
json::Value Definition(std::string_view properties) {
  // `properties` must be a complete JSON object, braces included; the text added after it closes
  // only the schema and the definition.
  return J(std::string(R"({"name":"w","schema":{"properties":)") + std::string(properties) + "}}");
}

// A column as ColumnsOfDefinition describes it: IsForeign always set.
ExcelColNameTypeExt Col(ExcelColNameTypeExt c) {
  // Taking the column by value lets a case list just the members it expects, while the rest keep
  // their defaults and are compared as well.
  c.IsForeign = true;
  return c;
}

// Related worksheets by id; any other id fails to read.
Status ReadRelated(std::string_view id, Table& out) {
  // Fills in only the name and leaves `out` untouched on failure, so the cases with "r-gone" show
  // what is made of the relation's own members.
  if (id == "r-orders") {
    out.Name = "orders";
    return {};
  }
  return Fail("redis: connection refused");
}

TEST(ColumnsOfDefinition, DescribesEachFieldType) {
  // An attribute that does not belong to the type must be dropped, since whole maps are compared.
  // The layout of a "date" string goes while that of a "custom" one stays, dbType counts for a
  // number but not for a string, and a flag of the wrong JSON kind is treated as not given. A
  // property without a string key and a string type yields no column.
  struct Case {
    const char* name;
    std::string properties;
    ExcelColNameTypeExtMap want;
  } cases[] = {
      {"date string",
       R"({"列":{"type":"string","key":"k","format":"date","layout":"2006"}})",
       {{"k", Col({.Name = "列", .DataType = "string", .Format = "date"})}}},
      {"custom layout",
       R"({"c":{"type":"string","key":"k","format":"custom","layout":"2006-01"}})",
       {{"k", Col({.Name = "c", .DataType = "string", .Format = "custom", .Layout = "2006-01"})}}},
      {"plain string",
       R"({"s":{"type":"string","key":"k","dbType":"Double"}})",
       {{"k", Col({.Name = "s", .DataType = "string"})}}},
      {"number",
       R"({"n":{"type":"number","key":"k","dbType":"Double","unique":true,"need":true}})",
       {{"k", Col({.Name = "n",
                   .DataType = "number",
                   .Required = true,
                   .DbType = "Double",
                   .Unique = true})}}},
      {"flags of the wrong kind",
       R"({"n":{"type":"number","key":"k","unique":"yes","need":1,"dbType":7}})",
       {{"k", Col({.Name = "n", .DataType = "number"})}}},
      {"unique false",
       R"({"n":{"type":"number","key":"k","unique":false}})",
       {{"k", Col({.Name = "n", .DataType = "number"})}}},
      {"other type",
       R"({"b":{"type":"boolean","key":"k","format":"date","relateTo":"Node"}})",
       {{"k", Col({.Name = "b", .DataType = "boolean"})}}},
      {"special object",
       R"({"o":{"type":"object","key":"k","fieldType":"特殊对象字段"}})",
       {{"k", Col({.Name = "o", .DataType = "object", .SpecialObj = "特殊对象字段"})}}},
      {"plain object",
       R"({"o":{"type":"object","key":"k"}})",
       {{"k", Col({.Name = "o", .DataType = "object"})}}},
      {"no key, no string type, not an object",
       R"({"a":{"type":"string"},"b":{"type":1,"key":"kb"},"c":{"key":"kc"},"d":"x","e":null})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ColumnsOfDefinition(Definition(c.properties), ReadRelated), c.want);
  }
}

TEST(ColumnsOfDefinition, DescribesRelationKinds) {
  // With an id and the keys a and b, a becomes RelateName and b RelateField; a single key serves
  // as both, and a given relateName replaces only the first of them. The related worksheet's name
  // sets FieldType and, prefixed with "ext_", RelateTo, with the relation's own name as fallback
  // when the read fails. Without an id only RelateName is filled. An unknown kind keeps just its
  // lower-case name as FieldType.
  struct Case {
    const char* name;
    std::string relation;  // the members of the property beside "type" and "key"
    ExcelColNameTypeExt want;
  } cases[] = {
      {"built-in kind",
       R"("relateTo":"Department")",
       {.FieldType = "department", .RelateTo = "dept", .RelateName = "name"}},
      {"each built-in kind",
       R"("relateTo":"Node")",
       {.FieldType = "node", .RelateTo = "node", .RelateName = "name"}},
      {"unknown kind", R"("relateTo":"Device")", {.FieldType = "device"}},
      {"relateTo wins over relate",
       R"("relateTo":"User","relate":{"id":"r-orders"},"fieldType":"x")",
       {.FieldType = "user", .RelateTo = "user", .RelateName = "name"}},
      {"related worksheet",
       R"("relate":{"id":"r-orders","fields":[{"key":"a"},{"key":"b"}]})",
       {.FieldType = "orders", .RelateTo = "ext_orders", .RelateName = "a", .RelateField = "b"}},
      {"relateName given",
       R"("relate":{"id":"r-orders","relateName":"title","fields":[{"key":"a"},"x",{"key":2}]})",
       {.FieldType = "orders",
        .RelateTo = "ext_orders",
        .RelateName = "title",
        .RelateField = "a"}},
      {"failed related read, name kept",
       R"("relate":{"id":"r-gone","name":"spare","fields":[{"key":"a"}]})",
       {.FieldType = "spare", .RelateTo = "ext_spare", .RelateName = "a", .RelateField = "a"}},
      {"failed related read, no name", R"("relate":{"id":"r-gone"})", {}},
      {"relate without id",
       R"("relate":{"name":"n","fields":[{"key":"a"},{"key":"b"}]})",
       {.RelateName = "a"}},
      {"relate that is no object", R"("relate":"r-orders","fieldType":"f")", {.SpecialObj = "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The property is called "o" and has type "object" throughout, so the table leaves these two
    // members out and they are added here.
    ExcelColNameTypeExt want = c.want;
    want.Name = "o";
    want.DataType = "object";
    // The relation text follows a comma, so it must not be empty, and it carries no outer braces.
    auto columns = ColumnsOfDefinition(
        Definition(R"({"o":{"type":"object","key":"k",)" + c.relation + "}}"), ReadRelated);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(columns, (ExcelColNameTypeExtMap{{"k", Col(want)}}));
  }
}

TEST(ColumnsOfDefinition, LayoutsAndKeys) {
  // A definition that breaks off on the way to schema.properties, or holds the wrong JSON kind
  // there, must give an empty map and not an error. Only the keys are compared, as the columns'
  // contents are covered by the tests above.
  struct Case {
    const char* name;
    json::Value definition;
    std::vector<std::string> keys;
  } cases[] = {
      {"no schema", J(R"({"name":"w"})"), {}},
      {"schema without properties", J(R"({"schema":{"type":"object"}})"), {}},
      {"schema that is no object", J(R"({"schema":[1]})"), {}},
      {"properties that are no object", J(R"({"schema":{"properties":[]}})"), {}},
      {"definition that is no object", J("[]"), {}},
      {"keyed by key, not by name",
       Definition(R"({"a":{"type":"string","key":"ka"},"b":{"type":"number","key":"kb"}})"),
       {"ka", "kb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    // Keys are collected in the map's iteration order and compared in that order, so "ka" has to
    // come before "kb".
    for (const auto& [key, col] : ColumnsOfDefinition(c.definition, ReadRelated)) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// Property "b" stands first in the text, yet its column must be the one kept. A change in the
// order members are visited, or in whether a later column overwrites an earlier one, shows up
// here.
TEST(ColumnsOfDefinition, DuplicateKeyKeepsThePropertyIteratedLast) {
  auto columns = ColumnsOfDefinition(
      Definition(R"({"b":{"type":"number","key":"same"},"a":{"type":"string","key":"same"}})"),
      ReadRelated);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns.at("same").Name, "b");
  EXPECT_EQ(columns.at("same").DataType, "number");
}

TEST(NormaliseEscapes, WritesDollarForEveryEscape) {
  // Escapes are replaced in keys and in string values alike, nested ones included. In "@@#$#$"
  // only the middle three characters form an escape, which leaves "@$#$", and an incomplete "@#"
  // stays as it is. A null query becomes an empty object, while an array keeps its kind.
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {R"({"filter":{"n":{"@#$gte":1,"@#$lt":5}}})", R"({"filter":{"n":{"$gte":1,"$lt":5}}})"},
      {R"({"filter":{"@#$or":[{"a":"x@#$y"}]}})", R"({"filter":{"$or":[{"a":"x$y"}]}})"},
      {R"({"a":"@#$@#$","b":"@#","c":"@@#$#$"})", R"({"a":"$$","b":"@#","c":"@$#$"})"},
      {R"({"filter":{"$gte":1}})", R"({"filter":{"$gte":1}})"},
      {"null", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = NormaliseEscapes(J(c.query));
    // Ends the whole test at the first failure, because the next line must not dereference a
    // result that holds an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, J(c.want));
  }
}

TEST(NormaliseEscapes, AQueryThatCannotBeWrittenFails) {
  // JSON has no notation for NaN, so the query has no text form and the call must return an error
  // instead of an altered query.
  EXPECT_FALSE(NormaliseEscapes(json::Value{{"limit", std::nan("")}}).has_value());
}

TEST(ReplaceRelationValues, ReplacesRelationsByTheirDisplayValue) {
  // Each column stands for one rule: "owner" has no relate field, so its display value comes from
  // "name"; "order" takes it from "code"; "plain" has no RelateTo, so its objects stay as they
  // are.
  const ExcelColNameTypeExtMap columns = {
      {"owner", {.RelateTo = "user"}},
      {"order", {.RelateTo = "ext_orders", .RelateField = "code"}},
      {"plain", {.DataType = "object"}},
  };
  // When the display member is absent the object is kept whole, and "order" does not fall back to
  // "name" when "code" is missing. The display value may itself be an object and is taken over as
  // it is. List entries that are no objects are passed over without stopping the rest, and a top
  // level that is no list is left alone.
  struct Case {
    const char* name;
    const char* records;
    const char* want;
  } cases[] = {
      {"built-in relation", R"([{"owner":{"id":"u1","name":"Li"}}])", R"([{"owner":"Li"}])"},
      {"relate field", R"([{"order":{"code":"A7","name":"n"}}])", R"([{"order":"A7"}])"},
      {"null member", R"([{"owner":null,"order":null}])", R"([{"owner":null,"order":null}])"},
      {"object without name", R"([{"owner":{"id":"u1"}}])", R"([{"owner":{"id":"u1"}}])"},
      {"object without the relate field", R"([{"order":{"name":"n"}}])",
       R"([{"order":{"name":"n"}}])"},
      {"key that is no column", R"([{"other":{"name":"x"}}])", R"([{"other":{"name":"x"}}])"},
      {"column that is no relation", R"([{"plain":{"name":"x"}}])", R"([{"plain":{"name":"x"}}])"},
      {"value that is no object", R"([{"owner":"Li","order":3}])", R"([{"owner":"Li","order":3}])"},
      {"name that is itself an object", R"([{"owner":{"name":{"cn":"李"}}}])",
       R"([{"owner":{"cn":"李"}}])"},
      {"records that are no objects", R"([1,"x",null,{"owner":{"name":"Li"}}])",
       R"([1,"x",null,{"owner":"Li"}])"},
      {"no list", R"({"owner":{"name":"Li"}})", R"({"owner":{"name":"Li"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case, because the replacement changes the value in place.
    json::Value records = J(c.records);
    ReplaceRelationValues(records, columns);
    EXPECT_EQ(records, J(c.want));
  }
}

}  // namespace
}  // namespace rowlark::app::bll

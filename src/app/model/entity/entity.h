// The task settings of a "searchExTableRecord" job and the description of a worksheet's columns.
// Plain value records: each job owns its own copies, so there is nothing to lock. Each record's
// fields and JSON keys are listed once, in its VisitFields overload, which decoding (Decode),
// encoding and printing (ToJSON) all walk (reader.h). Decoding follows the settings codec's rules: members a record does
// not name are ignored, null leaves a field as it is, and a member of the wrong JSON type is an
// error naming the member.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/model/entity/reader.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::app::model::entity {

namespace json = service::json;

// The worksheet a task queries.
struct Table {
  static constexpr std::string_view kRecordName = "Table";
  std::string ID;     // key of the worksheet definition
  std::string Name;   // addresses the worksheet's records in the REST call
  std::string Title;  // display only
};
template <typename V>
void VisitFields(V&& v, RecordOf<Table> auto& t) {
  v("id", t.ID);
  v("name", t.Name);
  v("title", t.Title);
}

// The settings of one job, from its "config" header.
struct ExtFlowSettings {
  static constexpr std::string_view kRecordName = "ExtFlowSettings";
  entity::Table Table;
  std::string SelectTyp;  // "newest", "custom" or anything else
  bool SelectOne = false;
  json::Value Query;  // an object, or null when the settings carry none
};
template <typename V>
void VisitFields(V&& v, RecordOf<ExtFlowSettings> auto& s) {
  v("table", s.Table);
  v("selectType", s.SelectTyp);
  v("selectOne", s.SelectOne);
  v("query", s.Query);
}

// One worksheet column as the task sees it. An absent value is the empty string or false.
struct ExcelColNameTypeExt {
  static constexpr std::string_view kRecordName = "ExcelColNameTypeExt";
  std::string Name;  // the property's name in the schema
  std::string DataType;
  std::string FieldType;  // relation kind or related worksheet's name
  bool Required = false;
  std::string RelateTo;  // built-in collection word or "ext_" + worksheet name
  std::string DbType;
  std::string Format;  // non-empty marks the column for time-phrase rewriting
  std::string Layout;
  std::string RelateName;
  std::string SpecialObj;
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;

  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};
template <typename V>
void VisitFields(V&& v, RecordOf<ExcelColNameTypeExt> auto& c) {
  v("name", c.Name);
  v("type", c.DataType);
  v("fieldType", c.FieldType);
  v("required", c.Required);
  v("relateTo", c.RelateTo);
  v("dbType", c.DbType);
  v("format", c.Format);
  v("layout", c.Layout);
  v("relateName", c.RelateName);
  v("specialObj", c.SpecialObj);
  v("unique", c.Unique);
  v("isForeign", c.IsForeign);
  v("relateField", c.RelateField);
}

// Column key (the property's "key" attribute) to its description; one per job.
using ExcelColNameTypeExtMap = std::map<std::string, ExcelColNameTypeExt, std::less<>>;

}  // namespace rowlark::app::model::entity

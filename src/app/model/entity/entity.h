// The task settings of a "searchExTableRecord" job and the description of a worksheet's columns.
// Plain value records: each job owns its own copies, so there is nothing to lock. Decoding follows
// the settings codec's rules: members a record does not name are ignored, null leaves a field as it
// is, and a member of the wrong JSON type is an error naming the member.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::app::model::entity {

namespace json = service::json;

// The worksheet a task queries.
struct Table {
  std::string ID;     // "id": key of the worksheet definition
  std::string Name;   // "name": addresses the worksheet's records in the REST call
  std::string Title;  // "title": display only
};

// The settings of one job, from its "config" header.
struct ExtFlowSettings {
  entity::Table Table;    // "table"
  std::string SelectTyp;  // "selectType": "newest", "custom" or anything else
  bool SelectOne = false; // "selectOne"
  json::Value Query;      // "query": an object, or null when the settings carry none
};

// One worksheet column as the task sees it. An absent value is the empty string or false.
struct ExcelColNameTypeExt {
  std::string Name;        // "name": the property's name in the schema
  std::string DataType;    // "type"
  std::string FieldType;   // "fieldType": relation kind or related worksheet's name
  bool Required = false;   // "required"
  std::string RelateTo;    // "relateTo": built-in collection word or "ext_" + worksheet name
  std::string DbType;      // "dbType"
  std::string Format;      // "format": non-empty marks the column for time-phrase rewriting
  std::string Layout;      // "layout"
  std::string RelateName;  // "relateName"
  std::string SpecialObj;  // "specialObj"
  bool Unique = false;     // "unique"
  bool IsForeign = false;  // "isForeign"
  std::string RelateField; // "relateField"

  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};

// Column key (the property's "key" attribute) to its description; one per job.
using ExcelColNameTypeExtMap = std::map<std::string, ExcelColNameTypeExt, std::less<>>;

// Decoders: `v` must be an object (or null, which changes nothing); fields not named in `v` keep
// their value in `out`. On error `out` may be partly filled.
[[nodiscard]] Status Decode(const json::Value& v, Table& out);
[[nodiscard]] Status Decode(const json::Value& v, ExtFlowSettings& out);
[[nodiscard]] Status Decode(const json::Value& v, ExcelColNameTypeExt& out);

// The records as JSON objects, members in declared field order. A null Query is written as null.
json::Ordered ToJSON(const Table& t);
json::Ordered ToJSON(const ExtFlowSettings& s);
json::Ordered ToJSON(const ExcelColNameTypeExt& c);

}  // namespace rowlark::app::model::entity

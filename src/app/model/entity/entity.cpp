#include "app/model/entity/entity.h"

#include "app/model/entity/reader.h"

namespace rowlark::app::model::entity {

Status Decode(const json::Value& v, Table& out) {
  Reader r(v, "Table");
  if (auto st = r.Start(); !st) return st;
  r.Field("id", out.ID);
  r.Field("name", out.Name);
  r.Field("title", out.Title);
  return r.Done();
}

Status Decode(const json::Value& v, ExtFlowSettings& out) {
  Reader r(v, "ExtFlowSettings");
  if (auto st = r.Start(); !st) return st;
  r.Nested("table", "Table", out.Table);
  r.Field("selectType", out.SelectTyp);
  r.Field("selectOne", out.SelectOne);
  r.ObjectField("query", out.Query);
  return r.Done();
}

Status Decode(const json::Value& v, ExcelColNameTypeExt& out) {
  Reader r(v, "ExcelColNameTypeExt");
  if (auto st = r.Start(); !st) return st;
  r.Field("name", out.Name);
  r.Field("type", out.DataType);
  r.Field("fieldType", out.FieldType);
  r.Field("required", out.Required);
  r.Field("relateTo", out.RelateTo);
  r.Field("dbType", out.DbType);
  r.Field("format", out.Format);
  r.Field("layout", out.Layout);
  r.Field("relateName", out.RelateName);
  r.Field("specialObj", out.SpecialObj);
  r.Field("unique", out.Unique);
  r.Field("isForeign", out.IsForeign);
  r.Field("relateField", out.RelateField);
  return r.Done();
}

json::Ordered ToJSON(const Table& t) {
  json::Ordered o = json::Ordered::object();
  o["id"] = t.ID;
  o["name"] = t.Name;
  o["title"] = t.Title;
  return o;
}

json::Ordered ToJSON(const ExtFlowSettings& s) {
  json::Ordered o = json::Ordered::object();
  o["table"] = ToJSON(s.Table);
  o["selectType"] = s.SelectTyp;
  o["selectOne"] = s.SelectOne;
  o["query"] = json::Ordered(s.Query);
  return o;
}

json::Ordered ToJSON(const ExcelColNameTypeExt& c) {
  json::Ordered o = json::Ordered::object();
  o["name"] = c.Name;
  o["type"] = c.DataType;
  o["fieldType"] = c.FieldType;
  o["required"] = c.Required;
  o["relateTo"] = c.RelateTo;
  o["dbType"] = c.DbType;
  o["format"] = c.Format;
  o["layout"] = c.Layout;
  o["relateName"] = c.RelateName;
  o["specialObj"] = c.SpecialObj;
  o["unique"] = c.Unique;
  o["isForeign"] = c.IsForeign;
  o["relateField"] = c.RelateField;
  return o;
}

}  // namespace rowlark::app::model::entity

#include "app/model/entity/entity.h"

#include <string_view>

#include <fmt/format.h>

namespace rowlark::app::model::entity {
namespace {

// A JSON value's kind as a reader of the error message would name it.
std::string_view KindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::object: return "object";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::boolean: return "boolean";
    case json::Value::value_t::discarded: return "invalid value";
    default: return "number";
  }
}

[[nodiscard]] std::unexpected<Error> WrongType(std::string_view record, std::string_view key,
                                               std::string_view want, const json::Value& got) {
  return Fail(fmt::format("json: cannot decode {} into {} member \"{}\" of type {}", KindOf(got),
                          record, key, want),
              service::errors::Code::kInvalidArgument);
}

// Reads the members of one record. Each Field call is one member; the first error sticks.
class Reader {
 public:
  Reader(const json::Value& v, std::string_view record) : v_(v), record_(record) {}

  [[nodiscard]] Status Start() const {
    if (v_.is_null() || v_.is_object()) return {};
    return Fail(fmt::format("json: cannot decode {} into {}", KindOf(v_), record_),
                service::errors::Code::kInvalidArgument);
  }

  void Field(std::string_view key, std::string& out) {
    if (const json::Value* m = Member(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else SetError(WrongType(record_, key, "string", *m));
    }
  }
  void Field(std::string_view key, bool& out) {
    if (const json::Value* m = Member(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else SetError(WrongType(record_, key, "boolean", *m));
    }
  }
  // A map member: an object, taken whole.
  void ObjectField(std::string_view key, json::Value& out) {
    if (const json::Value* m = Member(key)) {
      if (m->is_object()) out = *m;
      else SetError(WrongType(record_, key, "object", *m));
    }
  }
  void Nested(std::string_view key, Table& out) {
    if (const json::Value* m = Member(key)) {
      if (!m->is_object()) SetError(WrongType(record_, key, "Table", *m));
      else if (auto st = Decode(*m, out); !st) SetError(std::unexpected(st.error()));
    }
  }

  [[nodiscard]] Status Done() { return status_; }

 private:
  // The member to decode, or nullptr when it is absent or null (both leave the field alone).
  const json::Value* Member(std::string_view key) const {
    if (!status_ || !v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void SetError(std::unexpected<Error> e) {
    if (status_) status_ = std::move(e);
  }

  const json::Value& v_;
  std::string_view record_;
  Status status_;
};

}  // namespace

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
  r.Nested("table", out.Table);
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

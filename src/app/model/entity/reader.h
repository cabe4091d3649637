// Reads JSON objects into plain records with the settings codec's rules: members a record does not
// name are ignored, null leaves a field as it is, and a member of the wrong JSON type is an error
// naming the record and the member. One Reader per decoded object; not shared between threads.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::app::model::entity {

namespace json = service::json;

// A JSON value's kind as a reader of the error message would name it.
inline std::string_view KindOf(const json::Value& v) {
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

[[nodiscard]] inline std::unexpected<Error> WrongType(std::string_view record, std::string_view key,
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
  // A record member, read by its own Decode overload.
  template <typename R>
  void Nested(std::string_view key, std::string_view type, R& out) {
    if (const json::Value* m = Member(key)) {
      if (!m->is_object()) SetError(WrongType(record_, key, type, *m));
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

}  // namespace rowlark::app::model::entity

#include "app/model/event_handler.h"

#include <string_view>

#include <fmt/format.h>

namespace rowlark::app::model::entity {
namespace {

constexpr std::string_view kRecord = "EventHandlerMongo";

Error WrongKind(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot decode member \"{}\" of {}: want {}", key, kRecord, want),
               service::errors::Code::kInvalidArgument);
}

Status ReadText(const json::Value& v, std::string_view key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(WrongKind(key, "string"));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Status DecodeEventHandlerMongo(const json::Value& v, EventHandlerMongo& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot decode a non-object into {}", kRecord),
                service::errors::Code::kInvalidArgument);
  }
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"id", &out.ID},
                            {"handlerName", &out.HandlerName},
                            {"event", &out.Event},
                            {"type", &out.Type}}) {
    if (auto read = ReadText(v, key, *field); !read) return read;
  }
  if (auto it = v.find("settings"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(WrongKind("settings", "object"));
    out.Settings = *it;
  }
  return {};
}

json::Ordered ToJSON(const EventHandlerMongo& handler) {
  json::Ordered out = json::Ordered::object();
  out["id"] = handler.ID;
  out["handlerName"] = handler.HandlerName;
  out["event"] = handler.Event;
  out["settings"] = handler.Settings;
  out["type"] = handler.Type;
  return out;
}

}  // namespace rowlark::app::model::entity

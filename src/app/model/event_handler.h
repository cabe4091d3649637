// The stored description of an event handler, as read back by QueryExt::FindPipelineHandler.
// A plain value record; each caller owns its copies.
#pragma once

#include <string>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::app::model::entity {

namespace json = service::json;

struct EventHandlerMongo {
  std::string ID;           // "id" (stored as "_id")
  std::string HandlerName;  // "handlerName"
  std::string Event;        // "event"
  json::Value Settings;     // "settings": an object, or null when absent
  std::string Type;         // "type"

  friend bool operator==(const EventHandlerMongo&, const EventHandlerMongo&) = default;
};

// Reads a document whose "_id" has already been written "id". Absent or null members leave a
// field empty; a member of another JSON kind is an error naming it.
[[nodiscard]] Status DecodeEventHandlerMongo(const json::Value& v, EventHandlerMongo& out);
// The record's JSON object, members in declared order.
[[nodiscard]] json::Ordered ToJSON(const EventHandlerMongo& handler);

}  // namespace rowlark::app::model::entity

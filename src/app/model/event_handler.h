// The stored description of an event handler, as read back by QueryExt::FindPipelineHandler.
// A plain value record; each caller owns its copies.
#pragma once

#include <string>
#include <string_view>

#include "app/model/entity/reader.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::app::model::entity {

namespace json = service::json;

struct EventHandlerMongo {
  static constexpr std::string_view kRecordName = "EventHandlerMongo";
  std::string ID;  // stored as "_id"
  std::string HandlerName;
  std::string Event;
  json::Value Settings;  // an object, or null when absent
  std::string Type;

  friend bool operator==(const EventHandlerMongo&, const EventHandlerMongo&) = default;
};
template <typename V>
void VisitFields(V&& v, RecordOf<EventHandlerMongo> auto& h) {
  v("id", h.ID);
  v("handlerName", h.HandlerName);
  v("event", h.Event);
  v("settings", h.Settings);
  v("type", h.Type);
}

}  // namespace rowlark::app::model::entity

#include "app/model/event_handler.h"

#include "app/model/entity/reader.h"

namespace rowlark::app::model::entity {

Status DecodeEventHandlerMongo(const json::Value& v, EventHandlerMongo& out) {
  Reader r(v, "EventHandlerMongo");
  if (auto st = r.Start(); !st) return st;
  r.Field("id", out.ID);
  r.Field("handlerName", out.HandlerName);
  r.Field("event", out.Event);
  r.ObjectField("settings", out.Settings);
  r.Field("type", out.Type);
  return r.Done();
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

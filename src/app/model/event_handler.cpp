/*
 * Decodes and encodes the stored event handler record by handing it to DecodeRecord and
 * EncodeRecord.
 */
#include "app/model/event_handler.h"

namespace rowlark::app::model::entity {

Status DecodeEventHandlerMongo(const json::Value& v, EventHandlerMongo& out) {
  return DecodeRecord(v, out);
}

json::Ordered ToJSON(const EventHandlerMongo& handler) { return EncodeRecord(handler); }

}  // namespace rowlark::app::model::entity

/*
 * Gives Table, ExtFlowSettings and ExcelColNameTypeExt plain, non-template Decode and ToJSON
 * overloads, chosen by argument type, each of which hands its record to DecodeRecord or
 * EncodeRecord.
 */
#include "app/model/entity/entity.h"

namespace rowlark::app::model::entity {

Status Decode(const json::Value& v, Table& out) { return DecodeRecord(v, out); }
Status Decode(const json::Value& v, ExtFlowSettings& out) { return DecodeRecord(v, out); }
Status Decode(const json::Value& v, ExcelColNameTypeExt& out) { return DecodeRecord(v, out); }

json::Ordered ToJSON(const Table& t) { return EncodeRecord(t); }
json::Ordered ToJSON(const ExtFlowSettings& s) { return EncodeRecord(s); }
json::Ordered ToJSON(const ExcelColNameTypeExt& c) { return EncodeRecord(c); }

}  // namespace rowlark::app::model::entity

// Conversion between the generic JSON value and BSON documents, written once for every MongoDB
// operation of the service. Pure functions; thread-safe.
//
// JSON -> BSON
//   null, bool, string         -> the same BSON type
//   number (double)            -> double
//   number (integer, set by code, e.g. {"$limit": 10}) -> int32 when it fits, else int64
//   object, array              -> embedded document, array
//   binary (json::Value::binary_t) -> binary with its subtype (0 when it has none)
//   {"$oid": "<24 hex>"}       -> object id        (canonical Extended JSON, the only member)
//   {"$date": <ms> | "<RFC 3339 text>" | {"$numberLong": "<ms>"}} -> UTC date-time
//   Strings are never guessed into other types: a 24-hex text stays a text.
//
// BSON -> JSON (how MongoDB-specific values read from the server are written)
//   double, int32, int64, decimal128 -> number (double)
//   object id                  -> its 24-character lower-case hexadecimal text
//   date-time                  -> RFC 3339 text in UTC with milliseconds: "2024-05-01T08:30:00.000Z"
//   binary                     -> standard base64 text (padded)
//   timestamp                  -> {"t": seconds, "i": increment}
//   regular expression         -> {"$regex": pattern, "$options": flags}
//   symbol, JavaScript code    -> text
//   undefined, min key, max key, DB pointer -> null
//   Texts and member names: invalid UTF-8 bytes read as U+FFFD, as the JSON reader reads them.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

// Owns one heap-allocated bson_t. Movable, not copyable.
class Bson {
 public:
  Bson();                            // an empty document
  explicit Bson(bson_t* adopted);    // takes ownership (bson_new / bson_copy / bson_new_from_*)
  Bson(Bson&& other) noexcept;
  Bson& operator=(Bson&& other) noexcept;
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson();

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }

 private:
  bson_t* doc_;
};

// An object as a document. Anything but an object is an error (kInvalidArgument).
[[nodiscard]] Result<Bson> ToBson(const json::Value& document);
// A list as a BSON array ({"0": ..., "1": ...}), as pipelines are passed to the driver.
[[nodiscard]] Result<Bson> ToBsonArray(const json::Value& list);
// A document (or an array document, read as an object keyed "0", "1", ...) as JSON.
[[nodiscard]] Result<json::Value> FromBson(const bson_t& document);
// One BSON value as JSON, by the rules above.
[[nodiscard]] Result<json::Value> FromBsonValue(const bson_iter_t& iter);

// A new object id as its 24-character hexadecimal text.
std::string NewObjectID();
// True when `text` is 24 hexadecimal digits.
bool IsObjectIDHex(std::string_view text);

}  // namespace rowlark::service::stores::mongodb

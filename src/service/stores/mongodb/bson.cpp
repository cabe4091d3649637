/*
 * Converts JSON values to BSON documents and back. On the way out, ToBson and ToBsonArray check
 * the outermost value and let Writer walk it recursively, with containers opened as child
 * documents and everything else appended as leaves; the first error ends the walk and the partial
 * document is dropped. On the way in, FromBson and FromBsonValue use ReadDocument and ReadValue,
 * which call each other for nested values. The two directions are not inverses: object ids, dates
 * and binary values come back as plain text and integers as doubles, so writing back what was read
 * can change a member's BSON type.
 */
#include "service/stores/mongodb/bson.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace rowlark::service::stores::mongodb {

namespace {

using errors::Code;

// MongoDB itself refuses documents nested deeper than 100 levels; this only keeps the recursion of
// a hostile value off the stack's end.
constexpr int kMaxNesting = 1000;

// Indexed by a six-bit value. The ranges in Base64Decode are the inverse of this order, so the two
// must change together.
constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs up to three bytes into 24 bits and emits them as four six-bit digits, with '=' for each
// digit that has no input byte. The single byte 0x4D gives n = 0x4D0000, digits 19 and 16, hence
// "TQ==".
std::string Base64Encode(const uint8_t* data, size_t len) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < len) n |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < len) n |= uint32_t(data[i + 2]);
    out.push_back(kBase64Chars[(n >> 18) & 63]);
    out.push_back(kBase64Chars[(n >> 12) & 63]);
    out.push_back(i + 1 < len ? kBase64Chars[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < len ? kBase64Chars[n & 63] : '=');
  }
  return out;
}

// Appends to `out` as it goes, so after a false result `out` may hold a decoded prefix that the
// caller must discard. Padding may be absent, but more than two '=' or any character outside the
// alphabet is refused.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else return false;
    if (pad) return false;  // data after padding
    // Old bits shift out of the top of `acc` harmlessly, because fewer than 8 unread bits remain
    // between rounds. For "TQ==", T (19) and Q (16) make 1232 with 12 bits; dropping the low 4
    // gives 77, the byte 0x4D.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

// Formats milliseconds since the Unix epoch as UTC text with exactly three fraction digits.
std::string FormatDate(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the fraction
  // positive: -1 ms becomes second -1 and fraction 999, printed as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
bool ParseDate(std::string_view s, int64_t& ms) {
  // Reads exactly `n` digits at `pos` into `v`; it checks the length itself, so it may be called
  // before the size of the text is known.
  auto digits = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size test must stay ahead of the direct indexing: short-circuit evaluation keeps s[4] to
  // s[16] from being read in a text shorter than 19 characters.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
    return false;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  size_t pos = 19;
  int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Each digit weighs a tenth of the one before, and from the fourth on the weight is 0, so
    // extra precision is cut and not rounded: ".1239" gives 100 + 20 + 3 + 0 = 123. `n` counts the
    // digits so that a bare "." is refused.
    int scale = 100, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return false;
  }
  int64_t offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om))
      return false;
    // Signed minutes east of UTC: "+08:00" gives 480, "-05:30" gives -330.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is subtracted to get the real instant:
  // 08:00:00+08:00 is 00:00:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset_min * 60;
  // The fraction counts forward from the whole second, before 1970 too: 23:59:59.999 on 1969-12-31
  // is -1000 + 999 = -1, matching FormatDate.
  ms = secs * 1000 + frac_ms;
  return true;
}

// Conversion failures in both directions go through here, so a corrupt stored document carries the
// same kInvalidArgument code as an unsuitable input value.
std::unexpected<Error> Invalid(std::string msg) {
  return Fail(std::move(msg), Code::kInvalidArgument);
}

// Holds no state; the recursion runs from Document or Array through Append and back. After an
// error the target document keeps the members already added, so the caller must throw it away.
class Writer {
 public:
  Status Document(bson_t* doc, const json::Value& obj, int depth) {
    // The outermost container has depth 0 and each nested one adds 1, so depth 1000 still passes
    // and 1001 is refused.
    if (depth > kMaxNesting) return Invalid("bson: document nested too deeply");
    for (const auto& [key, value] : obj.items()) {
      if (auto st = Append(doc, key, value, depth); !st) return st;
    }
    return {};
  }

  Status Array(bson_t* doc, const json::Value& list, int depth) {
    if (depth > kMaxNesting) return Invalid("bson: document nested too deeply");
    // BSON arrays are documents keyed "0", "1", "2" and so on. `key` may point into this buffer,
    // so it is valid only until the next index is converted; 16 bytes hold the ten digits of the
    // largest uint32_t and the NUL.
    char buf[16];
    for (size_t i = 0; i < list.size(); ++i) {
      const char* key;
      bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      if (auto st = Append(doc, key, list[i], depth); !st) return st;
    }
    return {};
  }

 private:
  // Only containers recurse through here; everything else is done out of line in AppendLeaf, so
  // that a level of nesting costs little stack (instrumented builds give every local its own slot).
  Status Append(bson_t* doc, std::string_view key, const json::Value& v, int depth) {
    // Three outcomes: an error, true when the value has been appended, and false when nothing was
    // written and `v` must be opened as a container.
    auto leaf = AppendLeaf(doc, key, v);
    if (!leaf) return std::unexpected(leaf.error());
    if (*leaf) return {};
    const bool list = v.is_array();
    const int kl = static_cast<int>(key.size());
    bson_t child;
    // The child writes into the parent's buffer, so `doc` must not be appended to until the
    // matching end call.
    if (!(list ? bson_append_array_begin(doc, key.data(), kl, &child)
               : bson_append_document_begin(doc, key.data(), kl, &child))) {
      return CannotAppend(key);
    }
    auto st = list ? Array(&child, v, depth + 1) : Document(&child, v, depth + 1);
    // The child is closed even when filling it failed, because every begin needs its end. The
    // result of the fill is then tested first, so the caller sees the original cause and not a
    // follow-up failure.
    const bool ended = list ? bson_append_array_end(doc, &child) : bson_append_document_end(doc, &child);
    if (!st) return st;
    if (!ended) return CannotAppend(key);
    return {};
  }

  // Kept out of line so that the formatting's locals do not enlarge Append's frame at each nesting
  // level.
  [[gnu::noinline]] static Status CannotAppend(std::string_view key) {
    return Invalid(fmt::format("bson: cannot append member {:?}", std::string(key)));
  }

  // Appends `v` unless it is a list or an object other than an Extended JSON form: then false.
  [[gnu::noinline]] Result<bool> AppendLeaf(bson_t* doc, std::string_view key, const json::Value& v) {
    // BSON stores keys as NUL-terminated strings, so such a key would be cut short. Append calls
    // this function first for containers too, so their keys are covered as well.
    if (key.find('\0') != std::string_view::npos)
      return Invalid(fmt::format("bson: key {:?} holds a NUL byte", std::string(key)));
    const char* k = key.data();
    const int kl = static_cast<int>(key.size());
    bool ok = true;
    switch (v.type()) {
      case json::Value::value_t::null:
      case json::Value::value_t::discarded:
        ok = bson_append_null(doc, k, kl);
        break;
      case json::Value::value_t::boolean:
        ok = bson_append_bool(doc, k, kl, v.get<bool>());
        break;
      case json::Value::value_t::number_float:
        ok = bson_append_double(doc, k, kl, v.get<double>());
        break;
      case json::Value::value_t::number_integer: {
        int64_t n = v.get<int64_t>();
        // Integers take the narrowest BSON type that holds them: 2147483647 is stored as int32,
        // 2147483648 as int64.
        ok = (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
                 ? bson_append_int32(doc, k, kl, static_cast<int32_t>(n))
                 : bson_append_int64(doc, k, kl, n);
        break;
      }
      case json::Value::value_t::number_unsigned: {
        uint64_t n = v.get<uint64_t>();
        // BSON has no general unsigned 64-bit integer, so values from 2^63 up are stored as
        // doubles and may be rounded. This test comes first so that the casts below stay in range.
        if (n > uint64_t(std::numeric_limits<int64_t>::max()))
          ok = bson_append_double(doc, k, kl, static_cast<double>(n));
        else if (n <= uint64_t(std::numeric_limits<int32_t>::max()))
          ok = bson_append_int32(doc, k, kl, static_cast<int32_t>(n));
        else
          ok = bson_append_int64(doc, k, kl, static_cast<int64_t>(n));
        break;
      }
      case json::Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // The length is passed explicitly, so a text containing a NUL is stored whole.
        ok = bson_append_utf8(doc, k, kl, s.data(), static_cast<int>(s.size()));
        break;
      }
      case json::Value::value_t::binary: {
        const auto& b = v.get_binary();
        auto subtype = b.has_subtype() ? static_cast<bson_subtype_t>(b.subtype()) : BSON_SUBTYPE_BINARY;
        ok = bson_append_binary(doc, k, kl, subtype, b.data(), static_cast<uint32_t>(b.size()));
        break;
      }
      case json::Value::value_t::array:
        return false;
      case json::Value::value_t::object: {
        // The Extended JSON forms handled here have exactly one member. This test also keeps the
        // empty object away from AppendExtended, which reads the first member unchecked.
        if (v.size() != 1) return false;
        auto special = AppendExtended(doc, k, kl, v);
        if (!special) return std::unexpected(special.error());
        return *special;
      }
    }
    if (!ok) return CannotAppend(key);
    return true;
  }

  // The canonical Extended JSON forms of an object id, a date and a binary value. Returns false
  // when `v` is an ordinary object.
  Result<bool> AppendExtended(bson_t* doc, const char* k, int kl, const json::Value& v) {
    // Needs an object with one member. Once the name is $oid or $date, unsuitable content is an
    // error and not an ordinary object; a $binary without a base64 text inside is still treated as
    // ordinary.
    const auto first = v.begin();
    const std::string& name = first.key();
    const json::Value& inner = first.value();
    if (name == "$oid") {
      if (!inner.is_string() || !IsObjectIDHex(inner.get_ref<const std::string&>()))
        return Invalid("bson: $oid needs a 24-digit hexadecimal text");
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, inner.get_ref<const std::string&>().c_str());
      return bson_append_oid(doc, k, kl, &oid) ? Result<bool>(true) : Invalid("bson: append failed");
    }
    if (name == "$date") {
      int64_t ms = 0;
      if (inner.is_number()) {
        double d = inner.get<double>();
        // Converting a double outside the int64_t range is undefined behaviour, so the bound sits
        // just under the maximum of about 9.22e18. Fractions of a millisecond are then cut: 1.9
        // becomes 1.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return Invalid("bson: $date out of range");
        ms = static_cast<int64_t>(d);
      } else if (inner.is_string()) {
        if (!ParseDate(inner.get_ref<const std::string&>(), ms))
          return Invalid(fmt::format("bson: $date {:?} is not an RFC 3339 date-time",
                                     inner.get_ref<const std::string&>()));
      } else if (inner.is_object() && inner.size() == 1 && inner.contains("$numberLong") &&
                 inner["$numberLong"].is_string()) {
        // std::stoll reports failure by throwing; catching it here turns that into an ordinary
        // error result.
        try {
          ms = std::stoll(inner["$numberLong"].get<std::string>());
        } catch (const std::exception&) {
          return Invalid("bson: $date $numberLong is not an integer");
        }
      } else {
        return Invalid("bson: $date needs milliseconds or an RFC 3339 text");
      }
      return bson_append_date_time(doc, k, kl, ms) ? Result<bool>(true)
                                                   : Invalid("bson: append failed");
    }
    if (name == "$binary" && inner.is_object() && inner.contains("base64") &&
        inner["base64"].is_string()) {
      std::vector<uint8_t> bytes;
      if (!Base64Decode(inner["base64"].get<std::string>(), bytes))
        return Invalid("bson: $binary holds invalid base64");
      // Without a subType text the generic subtype 0 is used. The text is read as hexadecimal, so
      // "80" means 128, and the mask below keeps it to the one byte BSON has for it.
      unsigned subtype = 0;
      if (inner.contains("subType") && inner["subType"].is_string())
        subtype = static_cast<unsigned>(std::strtoul(inner["subType"].get<std::string>().c_str(), nullptr, 16));
      return bson_append_binary(doc, k, kl, static_cast<bson_subtype_t>(subtype & 0xFF),
                                bytes.data(), static_cast<uint32_t>(bytes.size()))
                 ? Result<bool>(true)
                 : Invalid("bson: append failed");
    }
    return false;
  }
};

// Declared ahead because ReadDocument and ReadValue call each other.
Result<json::Value> ReadValue(const bson_iter_t& it, int depth);

// Expects an iterator standing before the first element and consumes it. For an array the stored
// keys are ignored and elements are taken in stored order.
Result<json::Value> ReadDocument(bson_iter_t& it, bool as_array, int depth) {
  if (depth > kMaxNesting) return Invalid("bson: document nested too deeply");
  json::Value out = as_array ? json::Value::array() : json::Value::object();
  while (bson_iter_next(&it)) {
    auto v = ReadValue(it, depth);
    if (!v) return v;
    if (as_array) {
      out.push_back(std::move(*v));
    } else {
      uint32_t klen = bson_iter_key_len(&it);
      // Assignment through the key means that a key occurring twice keeps its last value.
      out[json::ValidUtf8(std::string_view(bson_iter_key(&it), klen))] = std::move(*v);
    }
  }
  return out;
}

// The driver does not check the text it hands over; it is read as the JSON reader reads text.
std::string Utf8(const char* s, uint32_t len) {
  return s == nullptr ? std::string() : json::ValidUtf8(std::string_view(s, len));
}

// Maps one BSON element to JSON; only embedded documents and arrays recurse.
Result<json::Value> ReadValue(const bson_iter_t& it_in, int depth) {
  bson_iter_t it = it_in;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return json::Value(bson_iter_double(&it));
    case BSON_TYPE_INT32:
      return json::Value(static_cast<double>(bson_iter_int32(&it)));
    case BSON_TYPE_INT64:
      // All BSON numbers become doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // reads as 9007199254740992.
      return json::Value(static_cast<double>(bson_iter_int64(&it)));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      // The decimal is converted through its text. NaN, infinities and values too large for a
      // double (strtod then yields infinity) become null, as JSON has no number for them.
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      char* end = nullptr;
      double d = std::strtod(buf, &end);
      if (!std::isfinite(d)) return json::Value(nullptr);
      return json::Value(d);
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      return json::Value(Utf8(s, len));
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(&it, &len);
      return json::Value(Utf8(s, len));
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* s = bson_iter_code(&it, &len);
      return json::Value(Utf8(s, len));
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* s = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      // Only the code's text is kept; the scope document is dropped.
      return json::Value(Utf8(s, len));
    }
    case BSON_TYPE_BOOL:
      return json::Value(bson_iter_bool(&it));
    case BSON_TYPE_OID: {
      // 24 hexadecimal digits and the NUL. The result is plain text and not an {"$oid": ...}
      // object, so writing it back stores a string.
      char buf[25];
      bson_oid_to_string(bson_iter_oid(&it), buf);
      return json::Value(std::string(buf, 24));
    }
    case BSON_TYPE_DATE_TIME:
      return json::Value(FormatDate(bson_iter_date_time(&it)));
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      // The subtype is not kept, so the text alone cannot restore the original binary value.
      return json::Value(Base64Encode(data, len));
    }
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      // nlohmann builds an object from a brace list of pairs that each start with a string, so
      // this is {"t": ..., "i": ...} and not a list.
      return json::Value{{"t", static_cast<double>(t)}, {"i", static_cast<double>(i)}};
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      return json::Value{{"$regex", pattern ? json::ValidUtf8(pattern) : ""},
                         {"$options", options ? json::ValidUtf8(options) : ""}};
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return Invalid("bson: corrupt embedded document");
      // The element's type decides between list and object, and the added level is what lets
      // ReadDocument enforce kMaxNesting.
      return ReadDocument(child, bson_iter_type(&it) == BSON_TYPE_ARRAY, depth + 1);
    }
    default:  // null, undefined, min/max key, DB pointer
      return json::Value(nullptr);
  }
}

}  // namespace

// A Bson owns its bson_t and destroys it exactly once; a default one starts as an empty document.
Bson::Bson() : doc_(bson_new()) {}
// Takes over ownership: the caller must not destroy `adopted` afterwards.
Bson::Bson(bson_t* adopted) : doc_(adopted) {}
// The source is left with a null pointer, which the destructor and the move assignment skip.
Bson::Bson(Bson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
Bson& Bson::operator=(Bson&& other) noexcept {
  // Without this test a self-move would destroy the very document it is meant to keep.
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}
Bson::~Bson() {
  if (doc_) bson_destroy(doc_);
}

Result<Bson> ToBson(const json::Value& document) {
  if (!document.is_object())
    return Invalid(fmt::format("bson: a document must be an object, not {}", document.type_name()));
  // Owns the document while it is being filled, so an error return releases the partial result.
  Bson out;
  if (auto st = Writer().Document(out.get(), document, 0); !st) return std::unexpected(st.error());
  return out;
}

// The result is a document keyed by index, the layout BSON uses for arrays: [5, 6] becomes {"0":
// 5, "1": 6}.
Result<Bson> ToBsonArray(const json::Value& list) {
  if (!list.is_array())
    return Invalid(fmt::format("bson: expected a list, not {}", list.type_name()));
  Bson out;
  if (auto st = Writer().Array(out.get(), list, 0); !st) return std::unexpected(st.error());
  return out;
}

Result<json::Value> FromBson(const bson_t& document) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return Invalid("bson: corrupt document");
  return ReadDocument(it, false, 0);
}

// The iterator must already stand on an element. Depth starts at 0 for the value itself, so a
// container found there is read at depth 1.
Result<json::Value> FromBsonValue(const bson_iter_t& iter) { return ReadValue(iter, 0); }

std::string NewObjectID() {
  bson_oid_t oid;
  // A null context makes libbson use its default one.
  bson_oid_init(&oid, nullptr);
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return std::string(buf, 24);
}

// Checks only the form: 24 hexadecimal digits in either case. AppendExtended relies on it before
// handing the text to bson_oid_init_from_string, which reports no error itself.
bool IsObjectIDHex(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace rowlark::service::stores::mongodb

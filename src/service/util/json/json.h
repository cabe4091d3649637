// The one JSON reader and writer of the service. Values are nlohmann::json (objects keep their keys
// in byte order, so maps are written sorted); records that must keep their declared field order are
// built as nlohmann::ordered_json. Numbers are read as doubles. The writer follows the byte rules
// the platform's peers expect: shortest round-trip numbers, <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 written as U+FFFD. All functions are pure and thread-safe.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/error.h"

namespace rowlark::service::json {

using Value = nlohmann::json;           // the generic JSON value
using Ordered = nlohmann::ordered_json;  // a record: members in declared order

inline constexpr int kMaxDepth = 10000;

// Parses one JSON text. Every number becomes a double; invalid UTF-8 inside strings reads as U+FFFD;
// nesting deeper than kMaxDepth, trailing data and numbers outside the double range are errors.
// An error is the parser's message, which quotes the text it was reading.
[[nodiscard]] Result<Value> Unmarshal(std::string_view text);
// The same reader for a document that carries a secret (an access token, an OAuth server's answer,
// a configuration with passwords): its errors say where the text stopped being JSON and what was
// expected there, never what was read.
[[nodiscard]] Result<Value> UnmarshalSecret(std::string_view text);
// For tests: the reader without its shortcut for well-formed documents, whose results Unmarshal
// must give for every input.
[[nodiscard]] Result<Value> UnmarshalFullyForTest(std::string_view text);
// The parser's message for `e` without the text it quotes: what precedes the quote (the place and
// the kind of error), then what was expected when the message says so. For readers that run the
// parser themselves on secret-bearing text.
std::string MessageWithoutReadText(const nlohmann::json::exception& e);

[[nodiscard]] Result<std::string> Marshal(const Value& v);
[[nodiscard]] Result<std::string> Marshal(const Ordered& v);
// Each element on its own line, starting with `prefix`, indented by `indent` per level.
[[nodiscard]] Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
[[nodiscard]] Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent);

// `s` with every invalid UTF-8 byte replaced by U+FFFD, as the peers' runtime reads text.
std::string ValidUtf8(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the byte there
// does not start one.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a number in the writer's form: the fewest significant digits that read back to the same
// double, in plain notation (padded with zeros, no fraction when integral) for 1e-6 <= |d| < 1e21,
// else with a signed exponent ("1e+21", "1.5e-7"); negative zero is "-0". False for NaN and
// infinities (nothing appended).
bool AppendNumber(std::string& out, double d);
// The same digits always in plain notation, never an exponent ("0.0000001", "1000000000000000000000").
bool AppendPlainNumber(std::string& out, double d);

// Reads successive JSON values from a stream.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  // The next value; an error at the end of the input says "EOF".
  [[nodiscard]] Result<Value> Decode();

 private:
  std::istream& in_;
};

// Writes values to a stream, each followed by a line feed.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  [[nodiscard]] Status Encode(const Value& v);
  [[nodiscard]] Status Encode(const Ordered& v);

 private:
  std::ostream& out_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }
inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }

}  // namespace rowlark::service::json

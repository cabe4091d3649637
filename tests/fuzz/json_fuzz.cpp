// The JSON reader and writer: whatever reads must write, and what is written reads back to the same
// value and writes the same text again. The reader's shortcut for well-formed documents must give
// what the full reader gives, and neither reads past a NUL byte. Eight bytes also go through the
// number writer as a double.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "service/util/json/json.h"
#include "support/json/same_value.h"

namespace json = rowlark::service::json;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

void NumberRoundTrip(double d) {
  std::string text, plain;
  if (!json::AppendNumber(text, d)) return Check(!std::isfinite(d), "a finite number was refused");
  Check(json::AppendPlainNumber(plain, d), "plain form refused");
  for (const std::string& s : {text, plain}) {
    double back = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    Check(ec == std::errc() && end == s.data() + s.size(), "number text does not read");
    Check(std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(d), "number text reads back differently");
  }
  auto v = json::Unmarshal(text);
  Check(v && std::bit_cast<uint64_t>(v->get<double>()) == std::bit_cast<uint64_t>(d), "reader disagrees");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    NumberRoundTrip(std::bit_cast<double>(bits));
  }
  auto v = json::Unmarshal(input);
  auto full = json::UnmarshalFullyForTest(input);
  Check(v.has_value() == full.has_value(), "the shortcut and the full reader disagree on success");
  if (v) Check(rowlark::testing::SameValue(*v, *full), "the shortcut reads another value");
  if (!v) Check(v.error().Message() == full.error().Message(), "the shortcut changes the error");
  // A NUL byte is never part of a document (a string holds it escaped): whatever follows one is
  // data after the value, and no reader may take the NUL for the end of the text.
  if (v) Check(input.find('\0') == std::string_view::npos, "a text holding a NUL byte was read");
  {
    const std::string tail = std::string(input) + std::string("\0x", 2);
    Check(!json::Unmarshal(tail) && !json::UnmarshalFullyForTest(tail), "data after a NUL byte was read");
  }
  if (v) {
    auto text = json::Marshal(*v);
    Check(text.has_value(), "a value that was read cannot be written");
    auto again = json::Unmarshal(*text);
    Check(again.has_value(), "written text does not read");
    Check(*again == *v, "written text reads as another value");
    auto text2 = json::Marshal(*again);
    Check(text2 && *text2 == *text, "writing is not stable");
    auto indented = json::MarshalIndent(*v, "  ", "\t");
    Check(indented && json::Unmarshal(*indented) && *json::Unmarshal(*indented) == *v, "indented form differs");
  }
  // The stream decoder must stop at the end of input, one value at a time.
  std::istringstream in{std::string(input)};
  auto decoder = json::NewDecoder(in);
  for (int i = 0; i < 64 && decoder.Decode(); ++i) {
  }
  return 0;
}

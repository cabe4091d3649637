/*
 * Turns raw text into URL text byte by byte, so a UTF-8 character becomes one "%XX" per byte.
 * Paths go through EscapeWith, whose flag decides whether "/" survives; queries go through
 * QueryEscape, which keeps fewer characters and writes a space as "+". Both share AppendEscaped,
 * and no state is kept between calls.
 */
#include "service/api/encode.h"

#include <fmt/format.h>

namespace rowlark::service::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool KeptInPath(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return IsUnreserved(c);
  }
}

// The high four bits pick the first digit and the low four the second: "/" is 0x2F, giving "%2F".
// The unsigned type keeps both indexes within 0..15.
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

std::string EscapeWith(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (KeptInPath(c) && (keep_slash || c != '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) { return EscapeWith(path, true); }

Result<std::string> EscapePathValue(std::string_view value) {
  // Dots are unreserved, so escaping would leave these two unchanged. An empty value or "..."
  // passes.
  if (value == "." || value == "..") {
    return Fail(
        fmt::format("invalid path value \"{}\": a path segment may not be \".\" or \"..\"", value),
        errors::Code::kInvalidArgument);
  }
  return EscapeWith(value, false);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out.append(QueryEscape(name)).push_back('=');
    out.append(QueryEscape(value));
  }
  return out;
}

}  // namespace rowlark::service::api

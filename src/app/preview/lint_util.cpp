/*
 * Gives the lint its text clean-up and a bounded file read. OneLine and ValidUtf8 both run through
 * Clean, which steps over the bytes with Decode and writes an escape wherever Decode finds no
 * valid sequence; the one-line mode also asks Unprintable about each code point. No state is kept
 * between calls, and read failures come back as a Result.
 */
#include "app/preview/lint_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace rowlark::app::preview::lint {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte. The parameter is unsigned because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::error_code ec;
  // Asked first because opening a folder can succeed on some systems and fail only at the read.
  // With `ec` the call does not throw; a path that cannot be examined goes on to the open below.
  if (std::filesystem::is_directory(path, ec)) return Fail(fmt::format("{} is a folder", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::string text;
  // One byte more than allowed tells a full file from one too large: with a limit of 10, a 10-byte
  // file reads 10 and passes, a longer one reads 11 and is refused without reading the rest.
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case; only a
  // real read error sets the bad bit.
  if (in.bad()) return Fail(fmt::format("cannot read {}", path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > limit) return Fail(fmt::format("{} is larger than {} bytes", path, limit));
  return text;
}
namespace {

// The length of the UTF-8 sequence at `s[i]` and its code point, or 0 when it is none (overlong
// forms, surrogates and values past U+10FFFF included).
size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  size_t n = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool Unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFFFE ||
         cp == 0xFFFF;
}

std::string Clean(std::string_view s, bool oneLine) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = Decode(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      // Only one byte is skipped, so a valid character right after a broken one survives: FF 41
      // becomes "\xFF" followed by "A".
      ++i;
      continue;
    }
    if (oneLine && Unprintable(cp)) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string OneLine(std::string_view s) { return Clean(s, true); }
std::string ValidUtf8(std::string_view s) { return Clean(s, false); }

}  // namespace rowlark::app::preview::lint

// Small helpers of the lint's parts: reading a bounded file, and text made safe to print.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace rowlark::app::preview::lint {

std::string Lower(std::string_view s);
std::string Trimmed(std::string_view s);

// The whole file, refused when larger than `limit` bytes or a folder.
[[nodiscard]] Result<std::string> ReadSmallFile(const std::string& path, size_t limit);

// `s` as one printable line, fit for a terminal and for XML 1.0: control characters (C0, DEL, C1),
// line and paragraph separators, bidirectional overrides and the noncharacters U+FFFE/U+FFFF as
// "\u00XX" text, bytes that are no UTF-8 as "\xNN".
std::string OneLine(std::string_view s);
// `s` as valid UTF-8 (for JSON, which escapes control characters itself): bytes that are no UTF-8
// as "\xNN".
std::string ValidUtf8(std::string_view s);

}  // namespace rowlark::app::preview::lint

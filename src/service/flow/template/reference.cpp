/*
 * Finds `${path}` references with one shared pattern, compiled on first use, and returns them as
 * copies, so the caller may rewrite the string they came from.
 */
#include "service/flow/template/reference.h"

namespace rowlark::service::flow {

const re2::RE2& Reg() {
  static const re2::RE2 reg(R"(\$\{(.+?)\})");
  return reg;
}

std::vector<std::string> FindReferences(std::string_view s) {
  std::vector<std::string> found;
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < s.size() && Reg().Match(s, pos, s.size(), re2::RE2::UNANCHORED, &match, 1)) {
    found.emplace_back(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - s.data()) + match.size();
  }
  return found;
}

std::string TrimSymbol(std::string_view s) {
  // A "$" that begins the path goes too: "${$x}" gives "x".
  const size_t from = s.find_first_not_of("${");
  if (from == std::string_view::npos) return "";
  const size_t to = s.find_last_not_of('}');
  return std::string(s.substr(from, to + 1 - from));
}

}  // namespace rowlark::service::flow

// Tables of the repository's README, for tests that keep what the software does and what the
// README says about it in step: the test reads the table, so a row added there is checked too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace rowlark::testing {

inline std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// The rows of the README table whose header line is `header` ("| Name | Type | ... |"), each
// row's cells trimmed. An absent README or table fails the test.
inline std::vector<std::vector<std::string>> ReadmeTable(std::string_view header) {
  const char* source = std::getenv("ROWLARK_SOURCE_DIR");
  if (source == nullptr || *source == '\0') {
    ADD_FAILURE() << "ROWLARK_SOURCE_DIR is not set (ctest sets it)";
    return {};
  }
  std::ifstream in(std::string(source) + "/README.md");
  if (!in) {
    ADD_FAILURE() << "cannot read " << source << "/README.md";
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  bool separator = false;
  for (std::string line; std::getline(in, line);) {
    if (!inTable) {
      inTable = line == header;
      separator = inTable;
      continue;
    }
    if (separator) {  // the |---|---| line
      separator = false;
      continue;
    }
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    std::string_view rest(line);
    rest.remove_prefix(1);
    for (size_t bar; (bar = rest.find('|')) != std::string_view::npos; rest.remove_prefix(bar + 1)) {
      cells.push_back(Trimmed(rest.substr(0, bar)));
    }
    rows.push_back(std::move(cells));
  }
  if (rows.empty()) ADD_FAILURE() << "the README has no table headed " << header;
  return rows;
}

// The texts between backticks in a cell, in order.
inline std::vector<std::string> Backticked(std::string_view cell) {
  std::vector<std::string> out;
  for (size_t open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open)) {
    const size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

}  // namespace rowlark::testing

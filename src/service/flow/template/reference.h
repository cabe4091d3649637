// The references ${path} inside a settings string: finding them and taking their path text. Kept
// apart from the evaluation so that it links without the ECMAScript engine or the API client.
// Pure functions on their arguments and one compiled pattern; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace rowlark::service::flow {

// The reference pattern: "${", the shortest run of one or more characters on one line, "}".
const re2::RE2& Reg();

// Every match of Reg() in `s`, left to right, without overlaps.
std::vector<std::string> FindReferences(std::string_view s);

// `s` without all its leading "$" and "{" and all its trailing "}".
std::string TrimSymbol(std::string_view s);

}  // namespace rowlark::service::flow

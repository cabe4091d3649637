// The JSON path reader of the template variables: finds the value a path names inside a JSON text
// without decoding the rest of it, and hands the value back with its raw text.
//
// Path syntax: member names separated by "."; a backslash makes the next character literal (so a
// "." can be part of a name); a name made of digits selects a list element (from 0) when the value
// is a list, and is an ordinary name inside an object, as are names beginning with "#" or "$".
// Nothing else is special. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/json.h"

namespace rowlark::service::flow {

// What a path lookup yields: missing, or a JSON value together with its raw JSON text.
struct PathResult {
  enum class Kind { kMissing, kNull, kFalse, kTrue, kNumber, kString, kObject, kList };
  Kind kind = Kind::kMissing;
  std::string raw;

  bool Exists() const { return kind != Kind::kMissing; }

  // Missing and null: ""; booleans: "false"/"true"; a number: its raw text when that is digits
  // with an optional minus sign, else plain decimal notation with the fewest digits that read back
  // the same (never an exponent); a string: its content; an object or list: its raw text.
  std::string Text() const;
  // Missing and null: null; otherwise the value itself (numbers as doubles).
  json::Value Value() const;

  // A result holding `s` (as a string value).
  static PathResult OfString(std::string_view s);
};

// The value at `path` inside the JSON text `document`; missing when there is none or the text is
// not JSON where the walk goes.
PathResult GetPath(std::string_view document, std::string_view path);

}  // namespace rowlark::service::flow

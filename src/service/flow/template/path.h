// The JSON path reader of the template variables: finds the value a path names inside the job's
// decoded variables (or inside a record read for a reference), without writing them out as text.
//
// Path syntax: member names separated by "."; a backslash makes the next character literal (so a
// "." can be part of a name); a name made of digits selects a list element (from 0) when the value
// is a list, and is an ordinary name inside an object, as are names beginning with "#" or "$".
// Nothing else is special. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"

namespace rowlark::service::flow {

// What a path lookup yields: missing, or the JSON value found there.
struct PathResult {
  enum class Kind { kMissing, kNull, kFalse, kTrue, kNumber, kString, kObject, kList };

  std::optional<json::Value> found;

  bool Exists() const { return found.has_value(); }
  Kind kind() const;

  // Missing and null: ""; booleans: "false"/"true"; a number: plain decimal notation with the
  // fewest digits that read back the same (never an exponent); a string: its content; an object or
  // list: its JSON text as the service writes it.
  std::string Text() const;
  // Missing and null: null; otherwise the value itself (numbers as doubles).
  json::Value Value() const&;
  json::Value Value() &&;

  // A result holding `s` (as a string value).
  static PathResult OfString(std::string_view s);
};

// The value at `path` inside `document`; missing when there is none. The second form moves the
// value out of a document the caller no longer needs.
PathResult GetPath(const json::Value& document, std::string_view path);
PathResult GetPath(json::Value&& document, std::string_view path);

// The member names `path` is made of, escapes undone.
std::vector<std::string> PathMembers(std::string_view path);

}  // namespace rowlark::service::flow

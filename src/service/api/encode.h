// The URL text rules of the platform's REST services: path text (RFC 3986 path characters kept)
// and form-encoded queries. Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace rowlark::service::api {

// Path text: letters, digits, "-_.~", the sub-delimiters "$&+,;=", ":", "@" and "/" stay; every
// other byte becomes "%XX" (capital hex).
std::string EscapePath(std::string_view path);

// A value placed into a path: as EscapePath, but "/" is encoded too, so the value stays one
// segment. The values "." and ".." (which would move the path) are refused.
[[nodiscard]] Result<std::string> EscapePathValue(std::string_view value);

// One form component: letters, digits and "-_.~" stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// name=value pairs joined by "&", ordered by name, both sides form-encoded.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

}  // namespace rowlark::service::api

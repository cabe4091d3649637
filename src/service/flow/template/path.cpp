/*
 * Looks values up in a JSON document by a dotted path and presents them as text or JSON.
 * PathMembers splits the path, Walk follows the parts down the tree by pointer, and the two
 * GetPath forms copy or move the value found into a PathResult. A missing value is an empty
 * optional, which stays distinct from a JSON null that was found.
 */
#include "service/flow/template/path.h"

#include <charconv>
#include <vector>

namespace rowlark::service::flow {

std::vector<std::string> PathMembers(std::string_view path) {
  // Begins with one empty part, so "" gives one empty name, not the whole document, and "a..b"
  // gives "a", "", "b".
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    // `a\.b.c` gives "a.b" and "c"; a backslash at the very end has nothing to escape and is kept.
    if (path[i] == '\\' && i + 1 < path.size()) {
      parts.back() += path[++i];
    } else if (path[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

namespace {

bool IsIndex(std::string_view part, size_t& index) {
  if (part.empty()) return false;
  // The whole part must be digits that fit: "1a", "-1" and an overflowing number are refused,
  // while "01" selects element 1.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
  return ec == std::errc() && end == part.data() + part.size();
}

// The member or element each part names in turn, or null when one is missing.
template <typename V>
V* Walk(V& document, std::string_view path) {
  V* at = &document;
  for (const auto& part : PathMembers(path)) {
    if (at->is_object()) {
      auto it = at->find(part);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (size_t index = 0; at->is_array() && IsIndex(part, index) && index < at->size()) {
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

PathResult::Kind PathResult::kind() const {
  if (!found) return Kind::kMissing;
  switch (found->type()) {
    case json::Value::value_t::null: return Kind::kNull;
    case json::Value::value_t::boolean: return found->get<bool>() ? Kind::kTrue : Kind::kFalse;
    case json::Value::value_t::string: return Kind::kString;
    case json::Value::value_t::object: return Kind::kObject;
    case json::Value::value_t::array: return Kind::kList;
    default: return Kind::kNumber;
  }
}

std::string PathResult::Text() const {
  switch (kind()) {
    case Kind::kMissing:
    case Kind::kNull: return "";
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    case Kind::kString: return found->get<std::string>();
    case Kind::kObject:
    case Kind::kList: return json::Marshal(*found).value_or("");
    case Kind::kNumber: break;
  }
  std::string text;
  json::AppendPlainNumber(text, found->get<double>());
  return text;
}

json::Value PathResult::Value() const& { return found ? *found : json::Value(nullptr); }

json::Value PathResult::Value() && { return found ? std::move(*found) : json::Value(nullptr); }

PathResult PathResult::OfString(std::string_view s) { return {json::Value(std::string(s))}; }

PathResult GetPath(const json::Value& document, std::string_view path) {
  const json::Value* at = Walk(document, path);
  if (at == nullptr) return {};
  return {*at};
}

PathResult GetPath(json::Value&& document, std::string_view path) {
  json::Value* at = Walk(document, path);
  if (at == nullptr) return {};
  // Only this node is moved from; the rest of the document stays with the caller.
  return {std::move(*at)};
}

}  // namespace rowlark::service::flow

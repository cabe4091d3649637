#include "service/flow/template/path.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace rowlark::service::flow {
namespace {

constexpr size_t kNone = std::string_view::npos;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// One past the closing quote of the string token that opens at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return kNone;
}

// One past the value that starts at s[i]; containers are skipped by counting brackets, without
// recursion, so any depth is safe.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  const char c = s[i];
  if (c == '"') return StringEnd(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      const char d = s[j];
      if (d == '"') {
        const size_t end = StringEnd(s, j);
        if (end == kNone) return kNone;
        j = end - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return j + 1;
      }
    }
    return kNone;
  }
  size_t j = i;
  while (j < s.size() && std::strchr(",}] \t\r\n", s[j]) == nullptr) ++j;
  return j == i ? kNone : j;
}

bool ParseNumber(std::string_view raw, double& d) {
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  return ec == std::errc() && end == raw.data() + raw.size();
}

PathResult Classify(std::string_view raw) {
  using K = PathResult::Kind;
  PathResult r;
  r.raw = std::string(raw);
  switch (raw.front()) {
    case '"': r.kind = K::kString; return r;
    case '{': r.kind = K::kObject; return r;
    case '[': r.kind = K::kList; return r;
    default: break;
  }
  double d;
  if (raw == "null") {
    r.kind = K::kNull;
  } else if (raw == "true") {
    r.kind = K::kTrue;
  } else if (raw == "false") {
    r.kind = K::kFalse;
  } else if (ParseNumber(raw, d)) {
    r.kind = K::kNumber;
  } else {
    return PathResult{};
  }
  return r;
}

std::string DecodeString(std::string_view token) {
  if (token.find('\\') == kNone) return std::string(token.substr(1, token.size() - 2));
  auto v = json::Unmarshal(token);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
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

bool IsIndex(std::string_view part, size_t& index) {
  if (part.empty()) return false;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
  return ec == std::errc() && end == part.data() + part.size();
}

// Narrows [start, end) to the member or element `part` names; false when there is none.
bool Step(std::string_view s, const std::string& part, size_t& start, size_t& end) {
  const char open = s[start];
  if (open != '{' && open != '[') return false;
  size_t index = 0;
  if (open == '[' && !IsIndex(part, index)) return false;
  const char close = open == '{' ? '}' : ']';
  size_t i = SkipSpace(s, start + 1);
  if (i < end && s[i] == close) return false;
  for (size_t n = 0;; ++n) {
    bool match;
    if (open == '{') {
      if (i >= end || s[i] != '"') return false;
      const size_t key_end = StringEnd(s, i);
      if (key_end == kNone) return false;
      const std::string_view key = s.substr(i + 1, key_end - i - 2);
      match = key.find('\\') == kNone ? key == part : DecodeString(s.substr(i, key_end - i)) == part;
      i = SkipSpace(s, key_end);
      if (i >= end || s[i] != ':') return false;
      i = SkipSpace(s, i + 1);
    } else {
      match = n == index;
    }
    const size_t value_end = ValueEnd(s, i);
    if (value_end == kNone || value_end > end) return false;
    if (match) {
      start = i;
      end = value_end;
      return true;
    }
    i = SkipSpace(s, value_end);
    if (i >= end || s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
}

}  // namespace

std::string PathResult::Text() const {
  switch (kind) {
    case Kind::kMissing:
    case Kind::kNull: return "";
    case Kind::kFalse: return "false";
    case Kind::kTrue: return "true";
    case Kind::kString: return DecodeString(raw);
    case Kind::kObject:
    case Kind::kList: return raw;
    case Kind::kNumber: break;
  }
  const size_t digits_from = raw.starts_with('-') ? 1 : 0;
  if (raw.size() > digits_from && raw.find_first_not_of("0123456789", digits_from) == kNone) return raw;
  double d = 0;
  if (!ParseNumber(raw, d)) return raw;
  std::string text;
  return json::AppendPlainNumber(text, d) ? text : raw;
}

json::Value PathResult::Value() const {
  switch (kind) {
    case Kind::kMissing:
    case Kind::kNull: return nullptr;
    case Kind::kFalse: return false;
    case Kind::kTrue: return true;
    case Kind::kNumber: {
      double d = 0;
      ParseNumber(raw, d);
      return d;
    }
    case Kind::kString: return DecodeString(raw);
    case Kind::kObject:
    case Kind::kList: break;
  }
  auto v = json::Unmarshal(raw);
  return v ? std::move(*v) : json::Value(nullptr);
}

PathResult PathResult::OfString(std::string_view s) {
  PathResult r;
  r.kind = Kind::kString;
  json::AppendQuoted(r.raw, s);
  return r;
}

PathResult GetPath(std::string_view document, std::string_view path) {
  size_t start = SkipSpace(document, 0);
  size_t end = ValueEnd(document, start);
  if (end == kNone) return {};
  for (const auto& part : SplitPath(path)) {
    if (!Step(document, part, start, end)) return {};
  }
  return Classify(document.substr(start, end - start));
}

}  // namespace rowlark::service::flow

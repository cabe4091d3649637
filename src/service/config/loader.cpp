#include "service/config/loader.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>
#include <vector>

#include "service/util/json/json.h"

namespace rowlark::service::config {

namespace {

constexpr int kMaxTreeDepth = 1000;
constexpr std::string_view kMask = "******";

using detail::Lower;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------- reading the three formats into one tree ----------

Result<Tree> LowerKeys(const Tree& in, int depth) {
  if (depth > kMaxTreeDepth) return Fail("nesting too deep");
  if (in.is_object()) {
    Tree out = Tree::object();
    for (auto it = in.begin(); it != in.end(); ++it) {
      auto v = LowerKeys(it.value(), depth + 1);
      if (!v) return v;
      out[Lower(it.key())] = std::move(*v);
    }
    return out;
  }
  if (in.is_array()) {
    Tree out = Tree::array();
    for (const auto& e : in) {
      auto v = LowerKeys(e, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  return in;
}

Result<Tree> ParseJSON(const std::string& text) {
  try {
    auto cb = [](int depth, Tree::parse_event_t, Tree&) {
      if (depth > kMaxTreeDepth) throw std::runtime_error("nesting too deep");
      return true;
    };
    return Tree::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    // The file holds passwords: the error says where it is malformed, not what was read there.
    return Fail(json::MessageWithoutReadText(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// YAML 1.2 core schema resolution of a plain scalar.
Tree ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    int64_t i = 0;
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    int base = 10;
    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o')) {
      base = d[1] == 'x' ? 16 : 8;
      d.remove_prefix(2);
    }
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), i, base);
    if (ec == std::errc() && p == d.data() + d.size() && !d.empty()) return neg ? -i : i;
  }
  {
    char* end = nullptr;
    errno = 0;
    double f = std::strtod(s.c_str(), &end);
    bool numeric =
        end == s.c_str() + s.size() && std::isdigit(static_cast<unsigned char>(s.back()));
    if (numeric && errno == 0 && s.find_first_of("xXpP") == std::string::npos) return f;
    if (s == ".inf" || s == "+.inf" || s == ".Inf") return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<double>::infinity();
  }
  return s;
}

Result<Tree> FromYAML(const YAML::Node& n, int depth) {
  if (depth > kMaxTreeDepth) return Fail("nesting too deep");
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Tree(nullptr);
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return Tree(n.Scalar());
      return ResolvePlainScalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Tree out = Tree::array();
      for (const auto& e : n) {
        auto v = FromYAML(e, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Tree out = Tree::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return Fail("mapping key is not a scalar");
        auto v = FromYAML(kv.second, depth + 1);
        if (!v) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Tree(nullptr);
}

Result<Tree> ParseYAML(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return Tree::object();
    if (!root.IsMap()) return Fail("yaml: the document is not a mapping");
    return FromYAML(root, 0);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Tree FromTOML(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    Tree out = Tree::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromTOML(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    Tree out = Tree::array();
    for (const auto& e : *a) out.push_back(FromTOML(e));
    return out;
  }
  if (const auto* s = n.as_string()) return Tree(s->get());
  if (const auto* i = n.as_integer()) return Tree(i->get());
  if (const auto* f = n.as_floating_point()) return Tree(f->get());
  if (const auto* b = n.as_boolean()) return Tree(b->get());
  std::ostringstream text;  // dates and times: their TOML text
  n.visit([&](const auto& v) { text << v; });
  return Tree(text.str());
}

Result<Tree> ParseTOML(const std::string& text) {
  try {
    toml::table t = toml::parse(text);
    return FromTOML(t);
  } catch (const toml::parse_error& e) {
    return Fail(std::string(e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<Tree> ReadTree(std::string_view path) {
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : Lower(name.substr(dot + 1));
  if (ext != "json" && ext != "yaml" && ext != "yml" && ext != "toml") {
    return Fail("Unsupported Config Type \"" + ext + "\"");
  }
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail("open " + std::string(path) + ": " + errors::SystemErrorText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail("read " + std::string(path) + ": " + errors::SystemErrorText(errno));
  const std::string text = buf.str();
  Result<Tree> tree = ext == "json"   ? ParseJSON(text)
                      : ext == "toml" ? ParseTOML(text)
                                      : ParseYAML(text);
  if (!tree) return tree;
  if (!tree->is_object()) return Fail("the configuration is not an object of settings");
  return LowerKeys(*tree, 0);
}

namespace {

void ApplyOverrides(Tree& node, const std::string& prefix, const EnvValues& file,
                    std::set<std::string>& matched) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it.value().is_object()) {
      ApplyOverrides(it.value(), path, file, matched);
      continue;
    }
    const std::string name = Upper(path);
    if (auto f = file.find(name); f != file.end()) {
      matched.insert(name);
      if (!f->second.empty()) {
        it.value() = f->second;
        continue;
      }
    }
    const char* env = std::getenv(name.c_str());
    if (env != nullptr && *env != '\0') it.value() = std::string(env);
  }
}

}  // namespace

void ApplyEnvironment(Tree& node, const std::string& prefix) {
  std::set<std::string> matched;
  ApplyOverrides(node, prefix, EnvValues{}, matched);
}

std::vector<std::string> ApplyOverrides(Tree& node, const EnvValues& file) {
  std::set<std::string> matched;
  ApplyOverrides(node, "", file, matched);
  std::vector<std::string> unused;
  for (const auto& [name, value] : file) {
    if (!matched.contains(name)) unused.push_back(name);
  }
  return unused;
}

namespace {

// ---------- decoding with the lenient conversions ----------

std::string TypeName(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::object:
      return "map[string]interface {}";
    case Tree::value_t::array:
      return "[]interface {}";
    case Tree::value_t::string:
      return "string";
    case Tree::value_t::boolean:
      return "bool";
    case Tree::value_t::number_integer:
      return "int";
    case Tree::value_t::number_unsigned:
      return "uint64";
    case Tree::value_t::number_float:
      return "float64";
    default:
      return "<nil>";
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Decimal, or with the prefixes 0x, 0o, 0b, or a leading 0 (octal); an optional sign.
std::optional<__int128> ParseInteger(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O'))
    base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
    base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0')
    base = 8, s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                           : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > static_cast<unsigned __int128>(std::numeric_limits<uint64_t>::max()))
      return std::nullopt;
  }
  return neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
}

// A value as an error message shows it: a text as it is, anything else as JSON (invalid UTF-8 and
// infinities included, which the file formats can hold).
std::string ValueText(const Tree& in) {
  if (in.is_string()) return in.get<std::string>();
  if (auto text = json::Marshal(in)) return *text;
  return in.dump(-1, ' ', false, Tree::error_handler_t::replace);
}

std::string FloatText(double d) {
  std::string out;
  if (!json::AppendNumber(out, d)) out = std::to_string(d);
  return out;
}

}  // namespace

namespace detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Decoder::Decode(const std::string& path, const Tree& in, std::string& out) {
  if (in.is_string())
    out = in.get<std::string>();
  else if (in.is_boolean())
    out = in.get<bool>() ? "1" : "0";
  else if (in.is_number_integer() && in.is_number_unsigned())
    out = std::to_string(in.get<uint64_t>());
  else if (in.is_number_integer())
    out = std::to_string(in.get<int64_t>());
  else if (in.is_number_float())
    out = FloatText(in.get<double>());
  else if (!in.is_null())
    Unconvertible(path, "string", in);
}

void Decoder::Decode(const std::string& path, const Tree& in, bool& out) {
  if (in.is_boolean())
    out = in.get<bool>();
  else if (in.is_number())
    out = in.get<double>() != 0;
  else if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (s.empty())
      out = false;
    else if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue))
      out = true;
    else if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse))
      out = false;
    else
      errors_.push_back("cannot parse '" + path + "' as bool: strconv.ParseBool: parsing " +
                        Quote(s) + ": invalid syntax");
  } else if (!in.is_null())
    Unconvertible(path, "bool", in);
}

bool Decoder::DecodeInteger(const std::string& path, const Tree& in, bool is_signed, __int128 min,
                            __int128 max, __int128& out) {
  const char* kind = is_signed ? "int" : "uint";
  __int128 v = 0;
  if (in.is_null()) return false;
  if (in.is_boolean())
    v = in.get<bool>() ? 1 : 0;
  else if (in.is_number_unsigned())
    v = in.get<uint64_t>();
  else if (in.is_number_integer())
    v = in.get<int64_t>();
  else if (in.is_number_float()) {
    double d = in.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 1.9e19) {
      Overflow(path, kind, FloatText(d));
      return false;
    }
    v = static_cast<__int128>(d);
  } else if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return true;
    }
    auto parsed = ParseInteger(s);
    if (!parsed) {
      errors_.push_back("cannot parse '" + path + "' as " + kind + ": strconv.Parse" +
                        (is_signed ? "Int" : "Uint") + ": parsing " + Quote(s) +
                        ": invalid syntax");
      return false;
    }
    v = *parsed;
  } else {
    Unconvertible(path, kind, in);
    return false;
  }
  if (v < min || v > max) {
    Overflow(path, kind, ValueText(in));
    return false;
  }
  out = v;
  return true;
}

void Decoder::Decode(const std::string& path, const Tree& in, std::optional<int64_t>& out) {
  if (in.is_null()) return;
  int64_t v = 0;
  size_t before = errors_.size();
  Decode(path, in, v);
  if (errors_.size() == before) out = v;
}

void Decoder::Decode(const std::string& path, const Tree& in,
                     std::optional<std::vector<std::string>>& out) {
  if (in.is_null()) return;
  std::vector<std::string> list;
  if (in.is_array()) {
    for (size_t i = 0; i < in.size(); ++i) {
      std::string s;
      Decode(path + "[" + std::to_string(i) + "]", in[i], s);
      list.push_back(std::move(s));
    }
  } else if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    size_t start = 0;
    while (!s.empty()) {
      size_t comma = s.find(',', start);
      list.push_back(
          s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (in.is_object()) {
    return Unconvertible(path, "[]string", in);
  } else {
    std::string s;
    Decode(path, in, s);
    list.push_back(std::move(s));
  }
  out = std::move(list);
}

void Decoder::NotAMap(const std::string& path, const Tree& in) {
  errors_.push_back("'" + path + "' expected a map, got '" + TypeName(in) + "'");
}

void Decoder::Unconvertible(const std::string& path, std::string_view want, const Tree& in) {
  errors_.push_back("'" + path + "' expected type '" + std::string(want) +
                    "', got unconvertible type '" + TypeName(in) + "', value: '" +
                    Masked(secrecy_, ValueText(in)) + "'");
}

void Decoder::Overflow(const std::string& path, std::string_view kind, const std::string& text) {
  errors_.push_back("cannot parse '" + path + "', " + text + " overflows " + std::string(kind));
}

// An empty secret prints as it is: it shows nothing, and says the setting was left unset.
json::Ordered Printer::Field(Secrecy secrecy, const std::string& v) {
  return v.empty() ? v : Masked(secrecy, v);
}

json::Ordered Printer::Field(Secrecy, const std::optional<int64_t>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

json::Ordered Printer::Field(Secrecy, const std::optional<std::vector<std::string>>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

std::string DecodeErrorsText(const std::vector<std::string>& errors) {
  std::string msg = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const auto& e : errors) msg += "\n* " + e;
  return msg;
}

}  // namespace detail

std::string Masked(Secrecy secrecy, std::string text) {
  switch (secrecy) {
    case Secrecy::kSecret:
      return std::string(kMask);
    case Secrecy::kURLPassword:
      return MaskURLPassword(text);
    case Secrecy::kNone:
      break;
  }
  return text;
}

std::string MaskURLPassword(std::string_view url) {
  // The password runs from the first ":" after the user to the last "@": it may hold "/", "?",
  // ":" or "@" itself, and masking an "@" of the options too is the safe side.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out.append(kMask);
  out.append(url.substr(at));
  return out;
}

}  // namespace rowlark::service::config

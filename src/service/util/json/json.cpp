#include "service/util/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace rowlark::service::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Ordinals (in document order) of the number tokens written "-0". The parser reads them as the
// integer 0 and loses the sign; the peers read them as negative zero.
std::vector<size_t> NegativeZeroNumbers(std::string_view text) {
  std::vector<size_t> found;
  if (text.find("-0") == std::string_view::npos) return found;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != text.npos) ++i;
      if (text.substr(start, i - start) == "-0") found.push_back(ordinal);
      ++ordinal;
    } else {
      ++i;
    }
  }
  return found;
}

// Builds the value from the parser's events: every number a double, the nesting bounded. (The
// library's callback parser rescans a whole object each time one of its members ends, which is
// quadratic in the members; its plain DOM builder is not.)
class Builder {
 public:
  Builder(Value& root, const std::vector<size_t>& negativeZeros, bool secret)
      : dom_(root, /*allow_exceptions=*/false), negativeZeros_(negativeZeros), secret_(secret) {}

  bool null() { return Within(depth_) && dom_.null(); }
  bool boolean(bool b) { return Within(depth_) && dom_.boolean(b); }
  bool number_integer(Value::number_integer_t n) { return Number(static_cast<double>(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return Number(static_cast<double>(n)); }
  bool number_float(Value::number_float_t d, const std::string&) {
    if (!std::isfinite(d)) return Stop("number out of range");
    return Number(d);
  }
  bool string(std::string& s) { return Within(depth_) && dom_.string(s); }
  bool binary(Value::binary_t& b) { return Within(depth_) && dom_.binary(b); }
  bool start_object(size_t n) { return Within(depth_++) && dom_.start_object(n); }
  bool key(std::string& k) { return Within(depth_) && dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(size_t n) { return Within(depth_++) && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (!secret_) return Stop(e.what());
    std::string why = MessageWithoutReadText(e);
    if (why.find(" at line ") == std::string::npos) why += " at byte " + std::to_string(position);
    return Stop(std::move(why));
  }

  const std::string& error() const { return error_; }

 private:
  // `level`: how many containers enclose the element.
  bool Within(size_t level) { return level <= static_cast<size_t>(kMaxDepth) || Stop("exceeded max depth"); }
  bool Stop(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool Number(double d) {
    if (std::binary_search(negativeZeros_.begin(), negativeZeros_.end(), ordinal_)) d = -0.0;
    ++ordinal_;
    return Within(depth_) && dom_.number_float(d, {});
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  const std::vector<size_t>& negativeZeros_;
  size_t ordinal_ = 0;
  size_t depth_ = 0;
  bool secret_;
  std::string error_;
};

// The reader for the common case, a well-formed document in valid UTF-8, which is what the
// service reads on every job: one pass, building the values directly. It gives exactly the value
// the full reader below gives, or gives up, and then the full reader runs and has the last word
// (every error, a byte-order mark, escapes it would refuse, numbers out of the double range,
// nesting deeper than it goes).
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(Value& out) {
    SkipSpace();
    if (!ReadValue(out, 0)) return false;
    SkipSpace();
    // Anything after the value, a NUL byte included, is not for this reader to judge.
    return p_ == end_;
  }

 private:
  // Deeper documents are rare; the full reader takes them without recursion.
  static constexpr size_t kDepth = 64;

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool ReadValue(Value& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kDepth && ReadObject(out, depth + 1);
      case '[': return depth < kDepth && ReadArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ReadString(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return Literal("true") && (out = true, true);
      case 'f': return Literal("false") && (out = false, true);
      case 'n': return Literal("null") && (out = nullptr, true);
      default: return ReadNumber(out);
    }
  }

  bool ReadObject(Value& out, size_t depth) {
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    return ReadItems('}', [&] {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !ReadString(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      Value item;
      if (!ReadValue(item, depth)) return false;
      members.insert_or_assign(std::move(key), std::move(item));  // a repeated key: the last wins
      return true;
    });
  }

  bool ReadArray(Value& out, size_t depth) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    return ReadItems(']', [&] { return ReadValue(items.emplace_back(), depth); });
  }

  // The items of a container whose opening bracket is at p_, up to `close`, separated by commas.
  template <typename ReadItem>
  bool ReadItems(char close, const ReadItem& readItem) {
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == close) return ++p_, true;
    for (;;) {
      if (!readItem()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == close) return ++p_, true;
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  // The text is valid UTF-8 already, so bytes above 0x7f are copied as they are.
  bool ReadString(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }
  bool Hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // JSON's number grammar, read as the nearest double; "-0" keeps its sign. A number beyond the
  // double range (an error, or zero for an underflow, in the full reader) is left to it.
  bool ReadNumber(Value& out) {
    const char* start = p_;
    const auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

// The full reader. `secret`: errors leave out the text that was read (see UnmarshalSecret).
Result<Value> ParseFully(std::string_view text, bool secret) {
  const std::vector<size_t> negativeZeros = NegativeZeroNumbers(text);
  Value root;
  Builder builder(root, negativeZeros, secret);
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
    return Fail(builder.error().empty() ? "json: parse failed" : builder.error(),
                errors::Code::kInvalidArgument);
  }
  // The parser takes a NUL byte outside a string for the end of the text (one inside a string is
  // an error already), so a NUL left in a document it accepted starts data after the value.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const size_t lineStart = text.rfind('\n', nul);
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
    const size_t column = lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    return Fail("[json.exception.parse_error.101] parse error at line " + std::to_string(line) +
                    ", column " + std::to_string(column) +
                    ": syntax error while parsing value - unexpected NUL byte; expected end of input",
                errors::Code::kInvalidArgument);
  }
  return root;
}

// `text` with invalid UTF-8 read as U+FFFD, by the plain reader when it can, else by the full one.
Result<Value> Parse(std::string_view text, bool secret = false, bool plain = true) {
  std::string fixed;
  if (!IsValidUtf8(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  if (plain) {
    Value root;
    if (PlainReader(text).Read(root)) return root;
  }
  return ParseFully(text, secret);
}

template <typename J>
class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent, bool pretty)
      : prefix_(prefix), indent_(indent), pretty_(pretty) {}

  bool Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
        out_.append("null");
        return true;
      case nlohmann::detail::value_t::boolean:
        out_.append(v.template get<bool>() ? "true" : "false");
        return true;
      case nlohmann::detail::value_t::number_integer:
        out_.append(std::to_string(v.template get<int64_t>()));
        return true;
      case nlohmann::detail::value_t::number_unsigned:
        out_.append(std::to_string(v.template get<uint64_t>()));
        return true;
      case nlohmann::detail::value_t::number_float:
        if (!AppendNumber(out_, v.template get<double>())) {
          error_ = "json: unsupported value: " + std::to_string(v.template get<double>());
          return false;
        }
        return true;
      case nlohmann::detail::value_t::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>());
        return true;
      case nlohmann::detail::value_t::binary:
        error_ = "json: unsupported type: binary";
        return false;
      case nlohmann::detail::value_t::array: {
        if (v.empty()) {
          out_.append("[]");
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          if (!Write(e, depth + 1)) return false;
        }
        NewLine(depth);
        out_.push_back(']');
        return true;
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_.append("{}");
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          AppendQuoted(out_, it.key());
          out_.push_back(':');
          if (pretty_) out_.push_back(' ');
          if (!Write(it.value(), depth + 1)) return false;
        }
        NewLine(depth);
        out_.push_back('}');
        return true;
      }
      case nlohmann::detail::value_t::discarded:
        error_ = "json: discarded value";
        return false;
    }
    return false;
  }

  std::string& out() { return out_; }
  const std::string& error() const { return error_; }

 private:
  void NewLine(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(prefix_);
    for (int i = 0; i < depth; ++i) out_.append(indent_);
  }

  std::string out_;
  std::string error_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
};

template <typename J>
Result<std::string> MarshalImpl(const J& v, std::string_view prefix, std::string_view indent, bool pretty) {
  Writer<J> w(prefix, indent, pretty);
  if (!w.Write(v, 0)) return Fail(w.error(), errors::Code::kInvalidArgument);
  return std::move(w.out());
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  const auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

namespace {

// A finite double as its shortest round-trip decimal: value = 0.digits x 10^point.
struct ShortestDecimal {
  bool negative = false;
  std::string_view digits;  // no leading zeros except for zero itself ("0")
  int point = 0;            // digits before the decimal point (may be <= 0 or > digits.size())
};

// `buf` holds the digits; to_chars' scientific form without a precision gives the fewest digits
// that read back to the same double, the closest such when several qualify.
ShortestDecimal Shortest(double d, char (&buf)[64]) {
  char* first = buf;
  char* const end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  ShortestDecimal out;
  if (*first == '-') {
    out.negative = true;
    ++first;
  }
  char* const e = std::find(first, end, 'e');
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  // "d.ddd" becomes "dddd": the leading digit moves over the point.
  if (e - first > 1) {
    first[1] = first[0];
    ++first;
  }
  out.digits = std::string_view(first, e);
  out.point = exponent + 1;
  return out;
}

void AppendPlain(std::string& out, const ShortestDecimal& n) {
  if (n.negative) out.push_back('-');
  const int len = static_cast<int>(n.digits.size());
  if (n.point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-n.point), '0');
    out.append(n.digits);
  } else if (n.point >= len) {
    out.append(n.digits);
    out.append(static_cast<size_t>(n.point - len), '0');
  } else {
    out.append(n.digits.substr(0, static_cast<size_t>(n.point)));
    out.push_back('.');
    out.append(n.digits.substr(static_cast<size_t>(n.point)));
  }
}

// d.ddde+X / d.ddde-X: the exponent always signed, without leading zeros.
void AppendExponent(std::string& out, const ShortestDecimal& n) {
  if (n.negative) out.push_back('-');
  out.push_back(n.digits.front());
  if (n.digits.size() > 1) {
    out.push_back('.');
    out.append(n.digits.substr(1));
  }
  const int exponent = n.point - 1;
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out.append(std::to_string(exponent < 0 ? -exponent : exponent));
}

}  // namespace

bool AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const auto n = Shortest(d, buf);
  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) AppendExponent(out, n);
  else AppendPlain(out, n);
  return true;
}

bool AppendPlainNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  AppendPlain(out, Shortest(d, buf));
  return true;
}

Result<Value> Unmarshal(std::string_view text) { return Parse(text); }
Result<Value> UnmarshalSecret(std::string_view text) { return Parse(text, /*secret=*/true); }
Result<Value> UnmarshalFullyForTest(std::string_view text) { return Parse(text, false, /*plain=*/false); }

std::string MessageWithoutReadText(const nlohmann::json::exception& e) {
  // The parser quotes what it read after one of these, and only there; what comes before is its
  // own fixed text with the line and column.
  const std::string_view what = e.what();
  size_t cut = what.size();
  for (std::string_view quote : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    cut = std::min(cut, what.find(quote));
  }
  std::string out(what.substr(0, cut));
  if (cut == what.size()) return out;
  // What was expected is one of the parser's token names, copied from this list, never from the
  // message (the quoted text could end like one).
  static constexpr std::string_view kExpected[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal", "'['",
      "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"};
  constexpr std::string_view kMarker = "; expected ";
  for (std::string_view name : kExpected) {
    if (what.size() > cut + kMarker.size() + name.size() && what.ends_with(name) &&
        what.substr(what.size() - name.size() - kMarker.size(), kMarker.size()) == kMarker) {
      out.append(kMarker).append(name);
      break;
    }
  }
  return out;
}

Result<std::string> Marshal(const Value& v) { return MarshalImpl(v, "", "", false); }
Result<std::string> Marshal(const Ordered& v) { return MarshalImpl(v, "", "", false); }
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, prefix, indent, true);
}
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent) {
  return MarshalImpl(v, prefix, indent, true);
}

Result<Value> Decoder::Decode() {
  // Reads one whole value: nlohmann's stream parser stops after the first complete value.
  in_ >> std::ws;
  if (in_.peek() == std::char_traits<char>::eof()) return Fail("EOF");
  std::string text;
  int depth = 0;
  bool in_string = false, escaped = false, started = false;
  char c;
  while (in_.get(c)) {
    text.push_back(c);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      if (!in_string && depth == 0) break;
      continue;
    }
    if (c == '"') {
      in_string = true;
      started = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      started = true;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    } else if (depth == 0 && started && (std::isspace(static_cast<unsigned char>(c)) != 0)) {
      text.pop_back();
      break;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      started = true;
      if (depth == 0) {
        int next = in_.peek();
        if (next == std::char_traits<char>::eof() || std::isspace(next) || next == '{' || next == '[' || next == '"') break;
      }
    }
  }
  return Parse(text);
}

Status Encoder::Encode(const Value& v) {
  auto s = Marshal(v);
  if (!s) return std::unexpected(s.error());
  out_ << *s << '\n';
  return {};
}

Status Encoder::Encode(const Ordered& v) {
  auto s = Marshal(v);
  if (!s) return std::unexpected(s.error());
  out_ << *s << '\n';
  return {};
}

}  // namespace rowlark::service::json

// IsPure: the grammar of the programs a long-lived context may serve, stated here and nowhere
// else. Such a program can neither call nor write anything, so nothing it runs is code a string
// could have written, and the context stays exactly as it was made (a new context after the
// libraries ran); only built-in operators, built-in conversions (toString, valueOf on built-in
// objects, which nothing can have replaced) and built-in getters run.
// The text is read by the lexical rules of ECMAScript, refusing at the first token not accepted,
// so it never guesses: no comments, regular expressions or templates ("/" divides only after an
// operand; "//", "/*", "<!--" and "-->" are refused), no backslash outside strings, no non-ASCII
// space; the text compiles, so other non-ASCII characters are identifier parts. Accepted:
//   literals (numbers, strings, true/false/null), identifiers, member reads `a.b` and `a[b]`,
//   array literals, parentheses and commas, the unary operators ! ~ + - typeof void, the binary
//   operators + - * / % ** << >> >>> < > <= >= == != === !== & | ^ && || ?? in instanceof,
//   ?: and statement separators ";" and labels.
// Refused, among others: "(" after an operand (a call), `new`, "=", "op=", "++", "--", "=>",
// braces (objects, blocks, functions), "...", "?.", "`", and every keyword that declares,
// constructs, deletes or controls flow; `moment`, `_`, `this`, `globalThis` and `arguments`, so
// neither library nor the global object is reached by name (no built-in hands them out without a
// call). `in` and `instanceof` reach only built-in code (Function.prototype[Symbol.hasInstance]).
// Property reads reach only built-in objects and arrays of literals, whose getters are built-in.
//
// MayDeclare: every "var", "let" and "const" that is a word of its own (in strings and comments
// too) counts, unless it follows "." (a member name); every "function" and "class" counts unless
// the character before it (spaces and tabs skipped, no line break between) can only precede an
// expression: ( , = [ ! & | ? + - * % < > ~ ^ . A declaration starts a statement, and a statement
// never starts right after one of those. Doubt (any other character, a line break) counts.
//
// IsLibraryCall accepts one grammar only: `moment(...)`, `moment.utc(...)`, `moment.unix(...)` or
// `moment.parseZone(...)` followed by listed methods of a moment, or `_.f(...)` with `f` listed,
// where every argument is a literal or another such call. It only picks texts for the native
// computation of Moment.js chains; nothing here lets a library call run where another string ran.
#include "service/flow/js/classify.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace rowlark::service::flow::js {
namespace {

bool IsAsciiWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// The code point of the UTF-8 sequence at s[i], advancing i; -1 for a malformed sequence.
int32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  int32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  i += len;
  return cp;
}

// Non-ASCII characters that separate tokens (white space and line terminators, with a margin).
bool IsUnicodeSpace(int32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Words that may stand as operands: everything but keywords and the names that reach a library
// or the global object.
bool IsPlainName(std::string_view w) {
  return !OneOf(
      w, {"break",     "case",       "catch",      "class",   "const",   "continue",  "debugger",
          "default",   "delete",     "do",         "else",    "enum",    "export",    "extends",
          "finally",   "for",        "function",   "if",      "import",  "let",       "new",
          "return",    "super",      "switch",     "this",    "throw",   "try",       "var",
          "while",     "with",       "yield",      "await",   "async",   "static",    "get",
          "set",       "of",         "arguments",  "package", "private", "protected", "public",
          "interface", "implements", "globalThis", "moment",  "_"});
}

}  // namespace

bool IsPure(std::string_view s) {
  bool operand = false;    // the last token ends an operand: "(" would call, "/" divides
  bool after_dot = false;  // the next word is a property name
  const size_t n = s.size();
  auto at = [&](size_t k) { return k < n ? s[k] : '\0'; };
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    if ((IsAsciiWord(c) && !(c >= '0' && c <= '9')) || c >= 0x80) {
      const size_t start = i;
      while (i < n) {
        const auto d = static_cast<unsigned char>(s[i]);
        if (IsAsciiWord(d)) {
          ++i;
        } else if (d >= 0x80) {
          const int32_t cp = DecodeUtf8(s, i);
          if (cp < 0 || IsUnicodeSpace(cp)) return false;
        } else {
          break;
        }
      }
      if (at(i) == '\\') return false;
      const std::string_view word = s.substr(start, i - start);
      if (after_dot) {
        after_dot = false;
        operand = true;
      } else if (OneOf(word, {"typeof", "void", "in", "instanceof"})) {
        operand = false;
      } else if (IsPlainName(word)) {
        operand = true;
      } else {
        return false;
      }
      continue;
    }
    if (after_dot) return false;  // "a.(" or "a.1": nothing the rules below expect
    if ((c >= '0' && c <= '9') || (c == '.' && at(i + 1) >= '0' && at(i + 1) <= '9')) {
      while (i < n && (IsAsciiWord(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      operand = true;
      continue;
    }
    switch (c) {
      case '\'':
      case '"': {
        for (++i; i < n && s[i] != static_cast<char>(c); ++i) {
          if (s[i] == '\\') ++i;
        }
        if (i >= n) return false;
        ++i;
        operand = true;
        continue;
      }
      case '/':
        if (!operand || at(i + 1) == '/' || at(i + 1) == '*' || at(i + 1) == '=') return false;
        ++i;
        operand = false;
        continue;
      case '(':
        if (operand) return false;
        ++i;
        continue;
      case ')':
      case ']':
        ++i;
        operand = true;
        continue;
      case '[':
      case ',':
      case ';':
      case ':':
      case '~':
        ++i;
        operand = false;
        continue;
      case '.':
        if (at(i + 1) == '.') return false;
        ++i;
        after_dot = true;
        continue;
      case '?':
        if (at(i + 1) == '.') return false;
        if (at(i + 1) == '?') {
          if (at(i + 2) == '=') return false;
          ++i;
        }
        ++i;
        operand = false;
        continue;
      case '=':
      case '!':
        // "==", "===", "!", "!=", "!==" compare or negate; "=" and "=>" assign or define.
        if (c == '=' && at(i + 1) != '=') return false;
        ++i;
        if (at(i) == '=') ++i;
        if (at(i) == '=') ++i;
        operand = false;
        continue;
      case '+':
      case '-':
      case '*':
      case '%':
      case '<':
      case '>':
      case '&':
      case '|':
      case '^': {
        size_t run = 1;
        while (at(i + run) == static_cast<char>(c)) ++run;
        const size_t most = c == '>' ? 3 : (c == '*' || c == '<' || c == '&' || c == '|') ? 2 : 1;
        if (run > most) return false;  // "++", "--", and anything longer
        i += run;
        if (at(i) == '=') {
          if (run == 1 && (c == '<' || c == '>')) {
            ++i;
          } else {
            return false;  // a compound assignment
          }
        }
        operand = false;
        continue;
      }
      default:
        return false;  // braces, "`", "#", "@", "\", control characters
    }
  }
  return !after_dot;
}

bool MayDeclare(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (!IsAsciiWord(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && IsAsciiWord(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view word = s.substr(start, i - start);
    const bool binds = OneOf(word, {"var", "let", "const"});
    if (!binds && !OneOf(word, {"function", "class"})) continue;
    // The character before the word, spaces and tabs skipped; 0 at the start or after a line break.
    char before = 0;
    for (size_t k = start; k > 0; --k) {
      const char c = s[k - 1];
      if (c == ' ' || c == '\t') continue;
      if (c != '\n' && c != '\r') before = c;
      break;
    }
    if (before == '.') continue;
    if (binds) return true;
    if (before == 0 || std::string_view("(,=[!&|?+-*%<>~^").find(before) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

namespace {

// Moment.js: the constructors, then the methods of a moment.
constexpr std::string_view kMomentMakers[] = {"utc", "unix", "parseZone"};
constexpr std::string_view kMomentMethods[] = {
    "add",          "subtract",     "startOf",      "endOf",         "format",      "valueOf",
    "unix",         "toISOString",  "toJSON",       "toDate",        "toArray",     "toObject",
    "toString",     "isValid",      "isBefore",     "isAfter",       "isSame",      "isSameOrBefore",
    "isSameOrAfter", "isBetween",   "isLeapYear",   "isDST",         "diff",        "clone",
    "utc",          "local",        "utcOffset",    "daysInMonth",   "weeksInYear", "isoWeeksInYear",
    "year",         "month",        "date",         "day",           "weekday",     "isoWeekday",
    "dayOfYear",    "week",         "isoWeek",      "weekYear",      "isoWeekYear", "quarter",
    "hour",         "hours",        "minute",       "minutes",       "second",      "seconds",
    "millisecond",  "milliseconds", "from",         "to",            "fromNow",     "toNow",
};
// Methods of a moment whose value holds nothing of the moment: always, or when called without
// arguments (then they read; with arguments they set and give the moment).
constexpr std::string_view kMomentValues[] = {
    "format",   "valueOf",  "unix",        "toISOString",   "toJSON",         "toString",
    "toArray",  "toObject", "isValid",     "isBefore",      "isAfter",        "isSame",
    "isSameOrBefore", "isSameOrAfter", "isBetween", "isLeapYear", "isDST",     "diff",
    "daysInMonth", "weeksInYear", "isoWeeksInYear", "from",  "to",             "fromNow",
    "toNow",
};
constexpr std::string_view kMomentReaders[] = {
    "year",    "month",   "date",   "day",     "weekday",     "isoWeekday",  "dayOfYear",
    "week",    "isoWeek", "weekYear", "isoWeekYear", "quarter", "hour",      "hours",
    "minute",  "minutes", "second", "seconds", "millisecond", "milliseconds", "utcOffset",
};
// Lodash functions whose string, array and object iteratees are property paths and matchers.
constexpr std::string_view kLodashFunctions[] = {
    "add",        "ceil",        "divide",     "floor",        "max",          "maxBy",
    "mean",       "meanBy",      "min",        "minBy",        "multiply",     "round",
    "subtract",   "sum",         "sumBy",      "clamp",        "inRange",      "chunk",
    "compact",    "concat",      "difference", "drop",         "dropRight",    "first",
    "head",       "last",        "flatten",    "flattenDeep",  "flattenDepth", "fromPairs",
    "indexOf",    "initial",     "intersection", "join",       "lastIndexOf",  "nth",
    "slice",      "sortedUniq",  "tail",       "take",         "takeRight",    "union",
    "uniq",       "uniqBy",      "without",    "xor",          "zip",          "unzip",
    "countBy",    "every",       "filter",     "find",         "findLast",     "groupBy",
    "includes",   "keyBy",       "map",        "orderBy",      "partition",    "reject",
    "size",       "some",        "sortBy",     "castArray",    "isArray",      "isBoolean",
    "isEmpty",    "isEqual",     "isFinite",   "isInteger",    "isNaN",        "isNil",
    "isNull",     "isNumber",    "isObject",   "isPlainObject", "isString",    "isUndefined",
    "toArray",    "toFinite",    "toInteger",  "toNumber",     "toString",     "toSafeInteger",
    "get",        "has",         "keys",       "values",       "pick",         "omit",
    "toPairs",    "invert",      "camelCase",  "capitalize",   "endsWith",     "escape",
    "kebabCase",  "lowerCase",   "lowerFirst", "pad",          "padEnd",       "padStart",
    "parseInt",   "repeat",      "replace",    "snakeCase",    "split",        "startCase",
    "startsWith", "toLower",     "toUpper",    "trim",         "trimEnd",      "trimStart",
    "unescape",   "upperCase",   "upperFirst", "words",        "defaultTo",    "range",
    "rangeRight", "toPath",
};

template <size_t N>
bool Listed(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// A recursive-descent reader of the one grammar above; any other token refuses.
class LibraryCallReader {
 public:
  explicit LibraryCallReader(std::string_view s) : s_(s) {}

  bool Program() {
    if (!Call(0)) return false;
    Space();
    if (Peek() == ';') {
      ++i_;
      Space();
    }
    return i_ == s_.size();
  }

 private:
  // Nesting deeper than this is refused rather than read (it would only cost stack).
  static constexpr int kMaxDepth = 16;

  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Take(char c) {
    Space();
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // An ASCII identifier; empty when none starts here.
  std::string_view Word() {
    Space();
    const size_t start = i_;
    if (i_ < s_.size() && IsAsciiWord(static_cast<unsigned char>(s_[i_])) && !(s_[i_] >= '0' && s_[i_] <= '9')) {
      while (i_ < s_.size() && IsAsciiWord(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  static bool Forbidden(std::string_view text) {
    for (std::string_view name : {"__proto__", "prototype", "constructor"}) {
      if (text.find(name) != std::string_view::npos) return true;
    }
    return false;
  }

  bool Call(int depth) {
    if (depth > kMaxDepth) return false;
    const std::string_view head = Word();
    if (head == "moment") {
      // What the chain's own calls are given, Moment.js reads; only its value may reach Lodash.
      const int in_lodash = std::exchange(in_lodash_, 0);
      if (Take('.') && !Listed(Word(), kMomentMakers)) return false;
      if (!Arguments(depth)) return false;
      std::string_view last;
      bool without_arguments = false;
      for (;;) {
        Space();
        if (Peek() != '.') break;
        ++i_;
        last = Word();
        if (!Listed(last, kMomentMethods) || !Arguments(depth, &without_arguments)) return false;
      }
      in_lodash_ = in_lodash;
      return in_lodash_ == 0 || Listed(last, kMomentValues) ||
             (without_arguments && Listed(last, kMomentReaders));
    }
    if (head == "_") {
      if (!Take('.') || !Listed(Word(), kLodashFunctions)) return false;
      ++in_lodash_;
      const bool read = Arguments(depth);
      --in_lodash_;
      return read;
    }
    return false;
  }

  // "(" [Value {"," Value}] ")"; `empty` tells whether there were none.
  bool Arguments(int depth, bool* empty = nullptr) {
    if (!Take('(')) return false;
    if (empty != nullptr) *empty = Take(')');
    if (empty != nullptr ? *empty : Take(')')) return true;
    do {
      if (!Value(depth + 1)) return false;
    } while (Take(','));
    return Take(')');
  }

  bool Value(int depth) {
    if (depth > kMaxDepth) return false;
    Space();
    const char c = Peek();
    if (c == '\'' || c == '"') return String();
    if (c == '-' || c == '+') {
      ++i_;
      Space();
      return Number();
    }
    if ((c >= '0' && c <= '9') || c == '.') return Number();
    if (c == '[') {
      ++i_;
      if (Take(']')) return true;
      do {
        if (Take(']')) return true;  // a trailing comma
        if (!Value(depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '{') {
      ++i_;
      if (Take('}')) return true;
      do {
        if (Take('}')) return true;
        Space();
        const char k = Peek();
        if (k == '\'' || k == '"') {
          if (!String()) return false;
        } else if (k >= '0' && k <= '9') {
          if (!Number()) return false;
        } else {
          const std::string_view key = Word();
          if (key.empty() || Forbidden(key)) return false;
        }
        if (!Take(':') || !Value(depth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    const size_t start = i_;
    const std::string_view word = Word();
    if (OneOf(word, {"true", "false", "null", "undefined", "NaN", "Infinity"})) return true;
    i_ = start;
    return Call(depth);
  }

  // A quoted text without escapes or line breaks.
  bool String() {
    const char quote = s_[i_++];
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != quote) {
      if (s_[i_] == '\\' || s_[i_] == '\n' || s_[i_] == '\r') return false;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    const std::string_view text = s_.substr(start, i_ - start);
    ++i_;
    return !Forbidden(text);
  }

  // A numeric literal; a "." only where it cannot start a member name ("1..x", "1.x").
  bool Number() {
    const size_t start = i_;
    if (!((Peek() >= '0' && Peek() <= '9') || (Peek() == '.' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9'))) {
      return false;
    }
    bool dot = false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '.') {
        if (dot) return false;
        const auto next = i_ + 1 < s_.size() ? static_cast<unsigned char>(s_[i_ + 1]) : '\0';
        if (IsAsciiWord(next) && !(next >= '0' && next <= '9')) return false;
        dot = true;
        ++i_;
      } else if (IsAsciiWord(c) && c != '$') {
        ++i_;
      } else {
        break;
      }
    }
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
  int in_lodash_ = 0;  // Lodash calls whose arguments are being read
};

}  // namespace

bool IsLibraryCall(std::string_view source) { return LibraryCallReader(source).Program(); }

}  // namespace rowlark::service::flow::js

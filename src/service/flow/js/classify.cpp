// Why the answers are sound (each must give the result of a new context with both libraries).
// IsPure reads the text by the lexical rules of ECMAScript and refuses at the first token it does
// not accept, so it never guesses: no comments, regular expressions or templates ("/" divides only
// after an operand; "//", "/*", "<!--" and "-->" are refused), no backslash outside strings, no
// non-ASCII space; the text compiles, so other non-ASCII characters are identifier parts. What is
// left are literals, identifiers, member reads and operators: no "(" after an operand (a call),
// no "=", "op=", "++", "--", "=>", braces, "...", "?.", and no keyword that declares, constructs,
// deletes or controls flow. That runs only built-in operators, getters and conversions on built-in
// objects, which change no state; `moment`, `_`, `this` and `globalThis` are refused, so no library
// object is touched. The long-lived context thus stays as new; only primitive values are kept.
// LibrariesNamed compares every maximal run of ASCII word characters in the whole text (strings
// and comments too) with the names that reach a library, the global object or code; "\u" anywhere
// means both. Every identifier is such a run, so an unnamed library cannot be named. What no name
// shows is left to the engine: in a lean context the globals it lacks are stand-ins whose value,
// read or written by any route (the global object reached through a getter or a built-in that
// returns its receiver), makes it run the program again with both libraries, as code from strings
// and stack traces (prepareStackTrace with getThis) do. Moment.js is strict and makes no code, so
// it cannot reach Lodash; the one global it reads that a program could define, `module` (its locale
// loader then calls `require`), is listed. `_` means both: Lodash is sloppy code whose functions
// hand out their receiver, the global object, when called unbound (`(0, _.mixin)()`).
#include "service/flow/js/classify.h"

#include <algorithm>
#include <array>
#include <cstdint>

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

Reach LibrariesNamed(std::string_view s) {
  if (s.find("\\u") != std::string_view::npos) return Reach::kBoth;
  bool moment = false;
  for (size_t i = 0; i < s.size();) {
    if (!IsAsciiWord(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && IsAsciiWord(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view word = s.substr(start, i - start);
    if (word == "moment") {
      moment = true;
    } else if (OneOf(word,
                     {"_", "this", "globalThis", "eval", "Function", "constructor", "require",
                      "module", "import", "with", "prepareStackTrace", "getThis", "getFunction"})) {
      return Reach::kBoth;
    }
  }
  return moment ? Reach::kMoment : Reach::kNone;
}

}  // namespace rowlark::service::flow::js

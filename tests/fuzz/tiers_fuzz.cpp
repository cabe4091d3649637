// The engine with its tiers (long-lived context for pure expressions, remembered outcomes, native
// Moment.js chains) against one that runs every string in a new context. Each input makes a few
// programs, either its own text (first byte 0: the rest, split at NUL bytes; the seeds are the
// strings of the tiers' differential test) or assembled from fragments that look for ways to tell
// a kept context from a new one: property reads and writes by literal and computed keys, getters
// and setters on built-in prototypes, built-ins called with odd receivers, library calls, `typeof`,
// `in`, enumeration, closures, try/catch, regular expressions and small loops; or one Moment.js or
// Lodash call on literals, the whole program. Every program runs once on an engine with
// tiers and once on one without, all in an order the input chooses, so that what one evaluation
// leaves behind would show in a later one; any difference in outcome, byte for byte, aborts.
//   ROWLARK_TIERS_FUZZ_SEEDS=DIR tiers_fuzz    writes the seed inputs to DIR and exits;
//   ROWLARK_TIERS_FUZZ_PRINT=1 tiers_fuzz ...   prints every program and its outcome.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/js_fuzz.h"
#include "service/flow/js/corpus.h"
#include "service/flow/js/engine.h"

namespace js = rowlark::service::flow::js;
namespace json = rowlark::service::json;

namespace {

js::Engine* tiered = nullptr;
js::Engine* reference = nullptr;

std::shared_ptr<js::Engine> Make(bool tiers) { return rowlark::fuzz::MakeEngine(tiers, "tiers_fuzz"); }

using rowlark::fuzz::Outcome;

// Property names worth probing: the libraries' globals and what reads them, and ordinary ones.
constexpr const char* kNames[] = {
    "moment", "_",      "require",  "module", "exports", "g",           "x",      "length",
    "constructor", "toString", "valueOf", "__proto__", "prototype", "locale", "name", "0",
    "map",    "call",   "then",     "toJSON", "Math",    "JSON",        "console", "globalThis",
    "y",      "o",      "f",        "eval",   "Function", "prepareStackTrace", "stack", "sum",
};

constexpr const char* kObjects[] = {
    "g",  "Object.prototype", "Array.prototype", "Function.prototype", "String.prototype",
    "Number.prototype", "({})", "[]", "Math", "JSON", "o", "f", "moment", "_", "Object(1)",
    "Reflect", "Error", "RegExp.prototype", "Date.prototype",
};

// Getters that hand back their receiver: on Object.prototype, a free name that misses the global
// object yields the global object itself.
constexpr const char* kReceiverGetters[] = {
    "Object.prototype.valueOf", "Array.prototype.reverse", "Array.prototype.sort",
    "function () { return this }", "function () { 'use strict'; return this }",
    "Array.prototype.fill", "Array.prototype.copyWithin",
};

constexpr const char* kLocales[] = {"'fr'", "'de'", "'en'", "'zh-cn'", "'x'", "''", "undefined"};

class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}

  std::string Program() {
    // One library call on literals: the whole program, as the native chains and the memo take it.
    if (in_.ConsumeIntegralInRange(0, 3) == 0) return LibraryCall(0);
    // Names most fragments use, so that fewer programs end at a ReferenceError.
    std::string out = "var x, y; ";
    if (!in_.ConsumeBool()) out += "var o = {a: 1}; var f = function (a) { return a }; ";
    if (!in_.ConsumeBool()) out += Getter() + " ";
    const int statements = in_.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < statements; ++i) out += Statement(2) + " ";
    out += Final();
    return out;
  }

 private:
  template <size_t N>
  const char* Pick(const char* const (&list)[N]) {
    return list[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }
  std::string Number() { return std::to_string(in_.ConsumeIntegralInRange(0, 50)); }

  // A property name as a string expression: literal, split in two, or from character codes.
  std::string KeyString() {
    // The forms that need no library: a context without them must read the same name.
    return rowlark::fuzz::NameExpression(in_, Pick(kNames), 3);
  }
  // A member access: `.name` or `[key]`.
  std::string Member() {
    if (in_.ConsumeBool()) {
      const std::string name = Pick(kNames);
      if (name != "0") return "." + name;
    }
    return "[" + KeyString() + "]";
  }
  std::string Object() { return Pick(kObjects); }
  std::string Value(int depth) {
    switch (in_.ConsumeIntegralInRange(0, 11)) {
      case 0: return Number();
      case 1: return "'s" + Number() + "'";
      case 2: return "null";
      case 3: return "undefined";
      case 4: return "{exports: {}}";
      case 5: return "[1, " + Number() + "]";
      case 6: return "() => " + Number();
      case 7: return Pick(kReceiverGetters);
      case 8: return "x";
      case 9: return depth > 0 ? Object() + Member() : "o";
      case 10: return "new Date(" + Number() + ")";
      default: return "/a(b)?/g";
    }
  }

  // A literal argument: numbers, texts a library reads as units, formats, dates, paths or
  // locales, arrays and objects of them, or another call.
  std::string Literal(int depth) {
    static constexpr const char* kTexts[] = {
        "'days'", "'month'", "'hours'", "'YYYY-MM-DD'", "'dddd, MMMM Do YYYY'", "'2021-06-15'",
        "'2021-06-15 10:00:00'", "'15/06/2021'", "'DD/MM/YYYY'", "'a.b[0]'", "'a'", "'n'", "''",
        "'fr'", "'x'", "'中文'", "'localeData'", "'_locale'", "'toString'", "'valueOf'", "'length'",
    };
    switch (in_.ConsumeIntegralInRange(0, depth > 2 ? 3 : 6)) {
      case 0: return Number();
      case 1: return Pick(kTexts);
      case 2: return in_.ConsumeBool() ? "-" + Number() + ".5" : "true";
      case 3: return in_.ConsumeBool() ? "null" : "undefined";
      case 4: {
        std::string out = "[";
        for (int i = in_.ConsumeIntegralInRange(0, 3); i > 0; --i) out += Literal(depth + 1) + ", ";
        return out + "]";
      }
      case 5: {
        static constexpr const char* kKeys[] = {"a", "n", "b", "days", "year", "month", "'c d'", "length", "0"};
        std::string out = "{";
        for (int i = in_.ConsumeIntegralInRange(0, 3); i > 0; --i) {
          out += std::string(Pick(kKeys)) + ": " + Literal(depth + 1) + ", ";
        }
        return out + "}";
      }
      default: return LibraryCall(depth + 1);
    }
  }
  std::string Arguments(int depth) {
    std::string out = "(";
    for (int i = in_.ConsumeIntegralInRange(0, 3); i > 0; --i) {
      out += Literal(depth) + (i > 1 ? ", " : "");
    }
    return out + ")";
  }
  // A Moment.js chain or a Lodash call, mostly of what IsLibraryCall accepts (the rest, such
  // as locale and set, goes to a new context and changes what it can there).
  std::string LibraryCall(int depth) {
    if (in_.ConsumeIntegralInRange(0, 2) == 0) return DateChain();
    static constexpr const char* kMomentMethods[] = {
        "add", "subtract", "startOf", "endOf", "format", "valueOf", "toISOString", "isValid",
        "isBefore", "diff", "utc", "local", "utcOffset", "day", "month", "year", "week", "from",
        "fromNow", "toObject", "toArray", "isBetween", "clone", "locale", "set", "get",
    };
    static constexpr const char* kLodash[] = {
        "sum", "max", "min", "get", "has", "map", "filter", "find", "sortBy", "orderBy", "groupBy",
        "countBy", "keyBy", "uniq", "flatten", "chunk", "pick", "omit", "keys", "values", "toPairs",
        "invert", "camelCase", "padStart", "split", "replace", "words", "range", "size", "isEqual",
        "includes", "defaultTo", "toPath", "set", "merge", "defaults", "mixin", "uniqueId",
    };
    if (in_.ConsumeBool()) return std::string("_.") + Pick(kLodash) + Arguments(depth);
    static constexpr const char* kMakers[] = {"moment", "moment.utc", "moment.unix", "moment.parseZone"};
    std::string out = Pick(kMakers) + Arguments(depth);
    for (int i = in_.ConsumeIntegralInRange(0, 3); i > 0; --i) out += std::string(".") + Pick(kMomentMethods) + Arguments(depth);
    return out;
  }

  // The Moment.js chains the engine may answer without running them (in UTC): dates at the edges
  // of months and years, every unit spelling and some near misses, formats of tokens and literals.
  std::string DateChain() {
    static constexpr const char* kDates[] = {
        "", "'2021-06-15'", "'2024-02-29 23:59:59'", "'2021-01-31T12:30'", "'2020-12-31 00'",
        "'1000-01-01'", "'9999-12-31 23:59:59'", "'2021-02-29'", "'2021-06-15 24:00'",
    };
    static constexpr const char* kUnits[] = {
        "'y'", "'years'", "'Q'", "'quarter'", "'M'", "'months'", "'w'", "'weeks'", "'isoWeek'", "'W'",
        "'d'", "'days'", "'D'", "'date'", "'h'", "'hours'", "'m'", "'minutes'", "'s'", "'seconds'",
        "'ms'", "'milliseconds'", "'Days'",
    };
    static constexpr const char* kTokens[] = {
        "YYYY", "YY", "Y", "YYYYYY", "M", "MM", "MMM", "D", "DD", "DDD", "DDDD", "Do", "d", "e", "E",
        "Q", "H", "HH", "h", "hh", "k", "kk", "hmmss", "Hmm", "a", "A", "m", "mm", "s", "ss", "S",
        "SSS", "SSSS", "X", "x", "Z", "ZZ", "T", "-", ":", " ", "/", "年", "[", "]", "[at]", "w", "g",
        "|", "L",
    };
    std::string out = std::string("moment(") + Pick(kDates) + ")";
    for (int i = in_.ConsumeIntegralInRange(0, 3); i > 0; --i) {
      if (in_.ConsumeBool()) {
        out += std::string(in_.ConsumeBool() ? ".add(" : ".subtract(") + (in_.ConsumeBool() ? "-" : "") +
               std::to_string(in_.ConsumeIntegralInRange(0, 400)) + ", " + Pick(kUnits) + ")";
      } else {
        out += std::string(in_.ConsumeBool() ? ".startOf(" : ".endOf(") + Pick(kUnits) + ")";
      }
    }
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0: return out + ".valueOf()";
      case 1: return out + (in_.ConsumeBool() ? ".toISOString()" : ".unix()");
      case 2: return out;
      default: {
        std::string format;
        for (int i = in_.ConsumeIntegralInRange(0, 5); i > 0; --i) format += Pick(kTokens);
        return out + ".format('" + format + "')";
      }
    }
  }

  // Makes the free name `g` the global object (or, for a strict getter, undefined).
  std::string Getter() {
    return std::string("Object.defineProperty(Object.prototype, 'g', {get: ") + Pick(kReceiverGetters) +
           ", configurable: true});";
  }

  std::string Statement(int depth) {
    switch (in_.ConsumeIntegralInRange(0, 24)) {
      case 0: return Getter();
      case 1: return Object() + Member() + " = " + Value(depth) + ";";
      case 2: return "x = " + Object() + Member() + ";";
      case 3: return "x = typeof " + Object() + Member() + ";";
      case 4: return "x = " + KeyString() + " in " + Object() + ";";
      case 5:
        switch (in_.ConsumeIntegralInRange(0, 5)) {
          case 0: return "x = Object.keys(" + Object() + ").slice(-3);";
          case 1: return "x = Reflect.ownKeys(" + Object() + ").length;";
          case 2: return "for (var k in " + Object() + ") x = k;";
          case 3: return "x = Object.getOwnPropertyNames(" + Object() + ").slice(-4);";
          case 4: return "x = JSON.stringify(Object.entries(" + Object() + ").slice(-2));";
          default: return "x = Object.values(" + Object() + ").length;";
        }
      case 6: return "x = Object.prototype.hasOwnProperty.call(" + Object() + ", " + KeyString() + ");";
      case 7: return "x = Object.getOwnPropertyDescriptor(" + Object() + ", " + KeyString() + ");";
      case 8:
        return "Object.defineProperty(" + Object() + ", " + KeyString() + ", {get() { return " +
               Value(depth) + " }, set(v) { y = v }, configurable: true});";
      case 9: return "delete " + Object() + Member() + ";";
      case 10:
        switch (in_.ConsumeIntegralInRange(0, 5)) {
          case 0: return "x = Array.prototype.concat.call(" + Object() + ").length;";
          case 1: return "x = Object.prototype.toString.call(" + Object() + ");";
          case 2: return "x = Array.prototype.join.call(" + Object() + ");";
          case 3: return "x = Reflect.apply(Object.prototype.valueOf, " + Object() + ", []) === " + Object() + ";";
          case 4: return "x = [].map.call('ab', " + std::string(Pick(kReceiverGetters)) + ");";
          default: return "x = (0, " + std::string(Pick(kReceiverGetters)) + ")();";
        }
      case 11:
        switch (in_.ConsumeIntegralInRange(0, 7)) {
          case 0: return "x = moment('2021-06-15').add(" + Number() + ", 'days').format('YYYY-MM-DD');";
          case 1: return "x = moment.locale(" + std::string(Pick(kLocales)) + ");";
          case 2: return "x = moment('2021-06-15', 'YYYY-MM-DD', " + std::string(Pick(kLocales)) + ").format('MMMM');";
          case 3: return "x = _.keys(" + Object() + ").length;";
          case 4: return "x = _.get(" + Object() + ", " + KeyString() + ");";
          case 5: return "x = _.sum([1, " + Number() + "]);";
          case 6: return "x = (0, _.mixin)() === " + Object() + ";";
          default: return "x = moment.duration(" + Number() + ", 'minutes').humanize();";
        }
      case 12: return "var f = (a) => () => a + " + Value(depth) + "; x = f(" + Number() + ")();";
      case 13: return "var f = function () { return typeof this" + Member() + "; }; x = f();";
      case 14:
        if (depth == 0) return "x = 1;";
        return "try { " + Statement(depth - 1) + " " + Statement(depth - 1) +
               " } catch (e) { x = String(e); }";
      case 15:
        if (depth == 0) return "x = 2;";
        return "try { " + Statement(depth - 1) + " } catch (e) { x = e.stack.split('\\n')[1]; }";
      case 16:
        switch (in_.ConsumeIntegralInRange(0, 3)) {
          case 0: return "x = /(\\d+)-(\\w+)/.exec('" + Number() + "-ab');";
          case 1: return "x = [RegExp.$1, RegExp.lastMatch, RegExp.input];";
          case 2: return "x = 'a-b-c'.replace(/-(\\w)/g, (m, c) => c.toUpperCase() + " + Value(depth) + ");";
          default: return "x = RegExp.prototype[Symbol.replace].call(/a/, 'aa', " + Value(depth) + ");";
        }
      case 17: return "for (let i = 0; i < " + Number() + "; i++) x = (x | 0) + i;";
      case 18: return "var v = " + Value(depth) + ";";
      case 19:
        switch (in_.ConsumeIntegralInRange(0, 2)) {
          case 0: return "x = Object.getPrototypeOf(() => 1)['constr' + 'uctor']('return typeof ' + " + KeyString() + ")();";
          case 1: return "x = (0, eval)('typeof ' + " + KeyString() + ");";
          default: return "x = _.template('<%= typeof ' + " + KeyString() + " + ' %>')();";
        }
      case 20: return "Error['prepare' + 'StackTrace'] = (e, s) => s.length; x = new Error().stack;";
      case 21: return "x = JSON.stringify(" + Object() + ");";
      case 22:
        switch (in_.ConsumeIntegralInRange(0, 2)) {
          case 0: return "Object.freeze(" + Object() + ");";
          case 1: return "Object.seal(" + Object() + ");";
          default: return "Object.preventExtensions(" + Object() + ");";
        }
      case 23: return "Object.setPrototypeOf(" + Object() + ", " + Value(depth) + ");";
      default: return "x = [typeof g, typeof " + Object() + Member() + "];";
    }
  }

  std::string Final() {
    switch (in_.ConsumeIntegralInRange(0, 4)) {
      case 0: return "x";
      case 1: return "[x, typeof y]";
      case 2: return "typeof g";
      case 3: return Object() + Member();
      default: return "[x, " + Value(1) + "]";
    }
  }

  FuzzedDataProvider& in_;
};

void WriteSeeds(const std::string& dir) {
  int n = 0;
  for (const auto& source : js::testing::SettingsCorpus()) {
    std::ofstream out(dir + "/corpus-" + std::to_string(n++), std::ios::binary);
    out.put('\0');
    out << source;
  }
  std::fprintf(stderr, "tiers_fuzz: wrote %d seeds to %s\n", n, dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ROWLARK_TIERS_FUZZ_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  static std::shared_ptr<js::Engine> with = Make(true);
  static std::shared_ptr<js::Engine> without = Make(false);
  tiered = with.get();
  reference = without.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> programs;
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] == 0) {
    // The input's own text: up to four programs separated by NUL bytes.
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (programs.size() < 4) {
      const size_t end = rest.find('\0');
      programs.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    Builder builder(in);
    const int count = 1 + data[0] % 3;
    for (int i = 0; i < count; ++i) programs.push_back(builder.Program());
  }

  // Each program once per engine, in an order the input chooses (the raw form takes its order
  // from the program texts' lengths, so that it too varies).
  std::vector<std::pair<size_t, bool>> runs;
  for (size_t i = 0; i < programs.size(); ++i) {
    runs.emplace_back(i, true);
    runs.emplace_back(i, false);
  }
  for (size_t i = runs.size() - 1; i > 0; --i) {
    const size_t j = data[0] == 0 ? (programs[runs[i].first].size() * 31 + i) % (i + 1)
                                  : in.ConsumeIntegralInRange<size_t>(0, i);
    std::swap(runs[i], runs[j]);
  }
  std::vector<std::string> with(programs.size()), without(programs.size());
  for (const auto& [index, tiers] : runs) {
    js::Engine& engine = tiers ? *tiered : *reference;
    (tiers ? with : without)[index] = Outcome(engine.Eval(programs[index]));
  }
  static const bool print = std::getenv("ROWLARK_TIERS_FUZZ_PRINT") != nullptr;
  for (size_t i = 0; i < programs.size(); ++i) {
    if (print) std::fprintf(stderr, "%s\n  => %s\n", programs[i].c_str(), with[i].c_str());
    // A time limit depends on the machine's load, not on the tiers (the programs made here loop
    // at most 50 times); anything else must match.
    const bool timed_out = with[i].starts_with("error: time limit") || without[i].starts_with("error: time limit");
    if (with[i] == without[i] || timed_out) continue;
    // A program whose outcome varies from run to run (Math.random) says nothing about the tiers.
    if (Outcome(reference->Eval(programs[i])) != without[i]) continue;
    std::fprintf(stderr, "tiers_fuzz: the tiers differ\n  program:    %s\n  tiers:      %s\n  no tiers:   %s\n",
                 programs[i].c_str(), with[i].c_str(), without[i].c_str());
    std::abort();
  }
  return 0;
}

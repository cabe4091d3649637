// Whether one string can change what a later one computes. Each input makes a few attack programs:
// its own text (first byte 0: the rest, split at NUL bytes), or calls assembled from fragments that
// reach shared objects through names built at run time (`__proto__`, `constructor`, `prototype`
// from `_.join`, character codes, template literals): Lodash's writers by path (set, setWith,
// update, unset, zipObjectDeep), its copiers (pick, omit, merge, defaultsDeep, mixin), Moment.js's
// locales and prototype, and formats that fill its cache of compiled formats (arrays, booleans,
// numbers, names of Object.prototype). All run on one long-lived engine with tiers, in the calling
// thread as a handler runs them; after each, probes run on the same engine, and every outcome, the
// attack's own and each probe's, must equal what an engine without tiers (a new context per
// string) gives, byte for byte. The long-lived engine lives as long as the fuzzing process, so
// what one input leaves behind is probed by every later one too.
//   ROWLARK_ISOLATION_FUZZ_PRINT=1 isolation_fuzz ...   prints every program and its outcome.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/js_fuzz.h"
#include "service/flow/js/engine.h"

namespace js = rowlark::service::flow::js;
using rowlark::fuzz::LodashNameExpression;
using rowlark::fuzz::Outcome;

namespace {

js::Engine* tiered = nullptr;
js::Engine* reference = nullptr;

// What a later string would see of a changed environment: Lodash reading a missing key, the
// objects' own methods and shape, Moment.js's formats (cached by text), locales and prototype.
// The first kQuickProbes run after every attack, all of them after an input's last.
constexpr size_t kQuickProbes = 5;
constexpr std::string_view kProbes[] = {
    "_.get({}, 'x', 'n')",
    "_.get({}, 'polluted', 'no')",
    "_.join([{}, 1], '-')",
    "({}).toString()",
    "moment(0).format(['YYYY'])",
    "Object.getOwnPropertyNames(Object.prototype).length",
    "[_.get({}, 'hasOwnProperty.name', 'none'), _.get({}, 'valueOf.name', 'none'), _.get([], 'polluted', 'no')]",
    "moment('2024-03-01').format(true)",
    "moment(1).format(1)",
    "moment(0).format('YYYY-MM-DD')",
    "moment(0).format('dddd, MMMM Do YYYY h:mm a')",
    "moment(0).format('__defineSetter__')",
    "moment.locale()",
    "[typeof _.polluted, typeof moment.fn.polluted, typeof moment.polluted, typeof [].polluted, typeof ''.polluted]",
    "[_.keys(_).length, _.keys(moment.fn).length, _.keys(Object.prototype).join()]",
    "_.merge({}, {a: {b: 1}})",
    "_.pick({a: 1, b: 2}, ['a'])",
    "_.template('<%= a %>')({a: 1})",
    "moment.duration(90, 'minutes').humanize()",
};

// The names an attack builds; the first ones reach shared prototypes.
constexpr std::string_view kNames[] = {
    "__proto__", "constructor", "prototype", "polluted", "toString", "valueOf", "fn", "x",
    "__defineSetter__", "hasOwnProperty", "format", "get", "locale", "en", "months", "_locale",
    "localeData", "templateSettings",
};

class Builder {
 public:
  explicit Builder(FuzzedDataProvider& in) : in_(in) {}

  std::string Program() {
    // Mostly one call, as a settings string holds it; sometimes inside a statement or with another.
    std::string out = Expression(0);
    switch (in_.ConsumeIntegralInRange(0, 19)) {
      case 0: return "var r = " + out + "; r";
      case 1: return out + "; 1";
      case 2: return "try { " + out + " } catch (e) { String(e) }";
      case 3: return "[" + out + ", " + Expression(1) + "]";
      default: return out;
    }
  }

 private:
  template <size_t N>
  std::string_view Pick(const std::string_view (&list)[N]) {
    return list[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }
  template <size_t N>
  const char* Pick(const char* const (&list)[N]) {
    return list[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  // An expression for `name`: half of them of Lodash calls alone, which a text of library calls
  // may hold, the rest in any form.
  std::string NameExpression(std::string_view name) {
    return in_.ConsumeBool() ? LodashNameExpression(in_, name) : rowlark::fuzz::NameExpression(in_, name);
  }

  // Mostly a name that reaches a shared prototype.
  std::string Name() {
    const size_t n = std::size(kNames);
    const size_t k = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<size_t>(0, 2) : in_.ConsumeIntegralInRange<size_t>(0, n - 1);
    return NameExpression(kNames[k]);
  }

  // A path as Lodash takes one, mostly from a plain object to a member of Object.prototype: an
  // array of names, or one dotted or bracketed text, each built at run time.
  std::string Path() {
    static constexpr std::string_view kLeaves[] = {"polluted", "toString", "x", "valueOf", "hasOwnProperty", "format", "n"};
    std::vector<std::string_view> names;
    switch (in_.ConsumeIntegralInRange(0, 4)) {
      case 0:
      case 1: names = {"__proto__"}; break;
      case 2: names = {"constructor", "prototype"}; break;
      case 3: names = {"a", "__proto__"}; break;
      default: names = {Pick(kNames)};
    }
    if (in_.ConsumeIntegralInRange(0, 3) != 0) names.push_back(Pick(kLeaves));
    if (in_.ConsumeBool()) {
      std::string out = "[";
      for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + NameExpression(names[i]);
      return out + "]";
    }
    std::string text;
    const bool brackets = in_.ConsumeBool();
    for (size_t i = 0; i < names.size(); ++i) {
      text += i == 0 ? std::string(names[i]) : brackets ? "[" + std::string(names[i]) + "]" : "." + std::string(names[i]);
    }
    return NameExpression(text);
  }

  std::string Value(int depth) {
    switch (in_.ConsumeIntegralInRange(0, depth > 1 ? 5 : 9)) {
      case 0: return in_.ConsumeBool() ? "'yes'" : "{polluted: 'yes'}";
      case 1: return "1";
      case 2: return "null";
      case 3: return "true";
      case 4: return "() => 'yes'";
      case 5: return "[1]";
      case 6: return "{polluted: 'yes'}";
      case 7: return "{" + std::string(Pick(kNames)) + ": " + Value(depth + 1) + "}";
      case 8: return KeyedObject(depth + 1);
      default: return Expression(depth + 1);
    }
  }

  // An object with a key of a built name, as a copier's source: from pairs, a computed key, or
  // JSON (whose `__proto__` key is an own property).
  std::string KeyedObject(int depth) {
    const std::string key = Name();
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0: return "_.fromPairs([[" + key + ", " + Value(depth + 1) + "]])";
      case 1: return "({[" + key + "]: " + Value(depth + 1) + "})";
      default: {
        static constexpr const char* kJson[] = {
            R"('{"__proto__": {"polluted": "yes"}}')",
            R"('{"constructor": {"prototype": {"polluted": "yes"}}}')",
            R"('{"__proto__": {"toString": 1}}')",
            R"('{"a": {"__proto__": {"x": "y"}}}')",
        };
        return std::string("JSON.parse(") + Pick(kJson) + ")";
      }
    }
  }

  // Mostly a new plain object, whose prototype is everyone's.
  std::string Target() {
    static constexpr const char* kTargets[] = {"[]", "{a: {}}", "_", "moment", "moment.fn", "Object.prototype", "moment(0)", "_.templateSettings"};
    return in_.ConsumeBool() ? "{}" : Pick(kTargets);
  }

  // A format, often one whose text is the key another format finds in Moment.js's cache.
  std::string Format(int depth) {
    static constexpr std::string_view kTexts[] = {"YYYY", "true", "1", "YYYY-MM-DD", "__defineSetter__", "MMMM", "x"};
    switch (in_.ConsumeIntegralInRange(0, 8)) {
      case 7: return NameExpression(Pick(kTexts));
      case 8: return "[" + NameExpression(Pick(kTexts)) + "]";
      case 0: return "['YYYY']";
      case 1: return "true";
      case 2: return std::to_string(in_.ConsumeIntegralInRange(0, 99));
      case 3: return NameExpression(Pick(kNames));
      case 4: return "{toString: () => 'YYYY'}";
      case 5: return "'YYYY-' + " + std::to_string(in_.ConsumeIntegralInRange(0, 999));
      default: return depth > 2 ? "'x'" : Expression(depth + 1);
    }
  }

  // Half of the time a call a text of library calls may hold: listed functions on literals, with
  // names built by Lodash.
  std::string Expression(int depth) {
    if (depth > 3) return "'leaf'";
    if (in_.ConsumeBool()) return ListedCall(depth);
    switch (in_.ConsumeIntegralInRange(0, 24)) {
      case 0: return "_.set(" + Target() + ", " + Path() + ", " + Value(depth) + ")";
      case 1: return "_.setWith(" + Target() + ", " + Path() + ", " + Value(depth) + ", Object)";
      case 2: return "_.pick(" + KeyedObject(depth) + ", [" + Path() + "])";
      case 3: return "_.pick(" + KeyedObject(depth) + ", " + Path() + ")";
      case 4: return "_.omit(" + Target() + ", " + (in_.ConsumeBool() ? "[" + Path() + "]" : Path()) + ")";
      case 5: return "_.unset(" + Target() + ", " + Path() + ")";
      case 6: return "_.update(" + Target() + ", " + Path() + ", () => " + Value(depth) + ")";
      case 7: return "_.zipObjectDeep([" + Path() + "], [" + Value(depth) + "])";
      case 8: return "_.merge(" + Target() + ", " + KeyedObject(depth) + ")";
      case 9: return "_.defaultsDeep(" + Target() + ", " + KeyedObject(depth) + ")";
      case 10: return "_.mixin(" + (in_.ConsumeBool() ? KeyedObject(depth) : "{get: () => 'yes', polluted: () => 1}") + ")";
      case 11: return "moment.locale(" + (in_.ConsumeBool() ? NameExpression(Pick(kLocales)) : Name()) + ")";
      case 12:
        return "moment.defineLocale(" + (in_.ConsumeBool() ? NameExpression(Pick(kLocales)) : Name()) +
               ", {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_'), " + std::string(Pick(kNames)) + ": " + Value(depth) + "})";
      case 13: return "moment.updateLocale('en', {" + std::string(Pick(kNames)) + ": " + Value(depth) + "})";
      case 14: return "_.set(moment.fn, " + Path() + ", " + Value(depth) + ")";
      case 15: return "moment(" + std::to_string(in_.ConsumeIntegralInRange(0, 9)) + ").format(" + Format(depth) + ")";
      case 16: return "moment.fn[" + Name() + "] = " + Value(depth);
      case 17: return "_.get(" + Target() + ", " + Path() + ")";
      case 18: return "_.assign(" + Target() + ", " + KeyedObject(depth) + ")";
      case 19: return "_.invoke(" + Target() + ", " + Path() + ", " + Value(depth) + ")";
      case 20: return "_.forEach([" + Name() + "], k => " + Expression(depth + 1) + ")";
      case 21: return "_.has(" + Target() + ", " + Path() + ")";
      case 22: {
        static constexpr const char* kIteratees[] = {"map", "keyBy", "groupBy", "countBy", "sortBy", "find", "filter"};
        return "_." + std::string(Pick(kIteratees)) + "([" + KeyedObject(depth) + "], " + Path() + ")";
      }
      case 23: return "_.invert(" + KeyedObject(depth) + ")";
      default: return "moment(0).locale(" + NameExpression(Pick(kLocales)) + ").format('MMMM')";
    }
  }

  std::string ListedCall(int depth) {
    const std::string from_pairs = "_.fromPairs([[" + Name() + ", " + Value(2) + "]])";
    switch (in_.ConsumeIntegralInRange(0, 8)) {
      case 0: return "_.pick(" + from_pairs + ", [" + Path() + "])";
      case 1: return "_.omit({}, " + (in_.ConsumeBool() ? "[" + Path() + "]" : Path()) + ")";
      case 2: return "_.get({}, " + Path() + ")";
      case 3: return "_.has(" + from_pairs + ", " + Path() + ")";
      case 4: {
        static constexpr const char* kIteratees[] = {"map", "keyBy", "groupBy", "countBy", "sortBy", "find", "filter"};
        return "_." + std::string(Pick(kIteratees)) + "([" + from_pairs + "], " + Path() + ")";
      }
      case 5: return "_.invert(" + from_pairs + ")";
      default: return "moment(" + std::to_string(in_.ConsumeIntegralInRange(0, 9)) + ").format(" + Format(depth) + ")";
    }
  }

  static constexpr std::string_view kLocales[] = {"fr", "de", "en", "zh-cn", "x", "", "__proto__", "toString"};

  FuzzedDataProvider& in_;
};

// A new context gives each probe the same outcome whatever ran before: asked once.
const std::string& ReferenceOutcome(std::string_view probe) {
  static std::map<std::string, std::string, std::less<>> known;
  auto it = known.find(probe);
  if (it == known.end()) it = known.emplace(std::string(probe), Outcome(reference->Eval(probe))).first;
  return it->second;
}

// The programs the long-lived engine ran last, oldest first: what one input leaves behind may
// show only in a later one's probes.
std::deque<std::string> history;

[[noreturn]] void Report(std::string_view what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "isolation_fuzz: a string changed what another computes\n");
  for (const std::string& program : history) std::fprintf(stderr, "  ran:      %s\n", program.c_str());
  std::fprintf(stderr, "  then:     %.*s\n  got:      %s\n  new:      %s\n", static_cast<int>(what.size()), what.data(),
               got.c_str(), want.c_str());
  std::abort();
}

bool TimedOut(const std::string& outcome) { return outcome.starts_with("error: time limit"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::shared_ptr<js::Engine> with = rowlark::fuzz::MakeEngine(true, "isolation_fuzz");
  static std::shared_ptr<js::Engine> without = rowlark::fuzz::MakeEngine(false, "isolation_fuzz");
  tiered = with.get();
  reference = without.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> programs;
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] == 0) {
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (programs.size() < 4) {
      const size_t end = rest.find('\0');
      programs.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    Builder builder(in);
    for (int i = 1 + data[0] % 3; i > 0; --i) programs.push_back(builder.Program());
  }
  static const bool print = std::getenv("ROWLARK_ISOLATION_FUZZ_PRINT") != nullptr;
  for (size_t i = 0; i < programs.size(); ++i) {
    const std::string got = Outcome(tiered->Eval(programs[i]));
    history.push_back(programs[i]);
    if (history.size() > 12) history.pop_front();
    if (print) std::fprintf(stderr, "%s\n  => %s\n", programs[i].c_str(), got.c_str());
    const std::string want = Outcome(reference->Eval(programs[i]));
    // A time limit depends on the machine's load; an outcome that varies from one new context to
    // the next (a counter kept in the snapshot's libraries would not) says nothing of isolation.
    if (got != want && !TimedOut(got) && !TimedOut(want) && Outcome(reference->Eval(programs[i])) == want) {
      Report(programs[i] + " (itself)", got, want);
    }
    const size_t probes = i + 1 == programs.size() ? std::size(kProbes) : kQuickProbes;
    for (const std::string_view probe : std::span(kProbes).first(probes)) {
      const auto t0 = std::clock();
      const std::string seen = Outcome(tiered->Eval(probe));
      if (print) std::fprintf(stderr, "  probe %.*s: %.2f ms cpu\n", static_cast<int>(probe.size()), probe.data(), 1000.0 * (std::clock() - t0) / CLOCKS_PER_SEC);
      if (seen != ReferenceOutcome(probe) && !TimedOut(seen)) Report(probe, seen, ReferenceOutcome(probe));
    }
  }
  return 0;
}

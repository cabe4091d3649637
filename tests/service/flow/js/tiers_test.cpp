#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/js/classify.h"
#include "service/flow/js/corpus.h"
#include "service/flow/js/engine.h"
#include "service/flow/js/engines.h"
#include "support/env/time_scale.h"

namespace rowlark::service::flow::js {
namespace {

using testing::MakeEngine;
using testing::Outcome;
// Every own property of the global object and, to a few levels, of the objects it holds: names,
// attributes, and the values of primitives. Runs only built-in functions.
constexpr const char* kGlobalDigest = R"((() => {
  const seen = new Map(), out = [];
  const walk = (o, path, depth) => {
    seen.set(o, path);
    const proto = Object.getPrototypeOf(o);
    out.push(path + ' <' + (proto === null ? 'null' : seen.get(proto) || typeof proto) + '>');
    for (const k of Reflect.ownKeys(o)) {
      const d = Object.getOwnPropertyDescriptor(o, k);
      const p = path + '.' + String(k);
      const attrs = (d.writable ? 'w' : '') + (d.enumerable ? 'e' : '') + (d.configurable ? 'c' : '');
      if (!('value' in d)) {
        out.push(p + ' ' + attrs + ' get:' + typeof d.get + ' set:' + typeof d.set);
        continue;
      }
      const v = d.value;
      if ((typeof v !== 'object' || v === null) && typeof v !== 'function') {
        out.push(p + ' ' + attrs + ' ' + typeof v + ' ' + String(v));
      } else if (seen.has(v)) {
        out.push(p + ' ' + attrs + ' = ' + seen.get(v));
      } else {
        out.push(p + ' ' + attrs + ' ' + typeof v);
        if (depth < 3) walk(v, p, depth + 1);
      }
    }
  };
  walk(globalThis, 'g', 0);
  return out.join('\n');
})())";

std::string Digest(Engine& engine, Tier tier) {
  auto got = engine.EvalInForTest(kGlobalDigest, tier);
  EXPECT_TRUE(got.has_value()) << TierName(tier) << ": " << got.error().Message();
  return got && got->is_string() ? got->get<std::string>() : "";
}

std::string Without(const std::string& digest, const std::vector<std::string>& prefixes) {
  std::string out;
  size_t from = 0;
  while (from < digest.size()) {
    size_t to = digest.find('\n', from);
    if (to == std::string::npos) to = digest.size();
    const std::string line = digest.substr(from, to - from);
    bool drop = false;
    for (const auto& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (!drop) out += line + "\n";
    from = to + 1;
  }
  return out;
}

// The attributes ("wec") the digest gives the global `name`.
std::string Attributes(const std::string& digest, const std::string& name) {
  const std::string head = "\ng." + name + " ";
  const size_t at = digest.find(head);
  if (at == std::string::npos) return "absent";
  const size_t from = at + head.size();
  return digest.substr(from, digest.find(' ', from) - from);
}

// The lean contexts are the full one without a library: loading the libraries changed nothing else
// (no built-in touched, no global besides `moment` and `_`, the RegExp statics alike). In place of
// each missing global a lean context holds a stand-in with the real one's attributes, in the same
// place among the global object's names (forced runs do not escalate: stand-ins read as undefined).
TEST(TiersTest, LeanContextsDifferOnlyByTheMissingLibraries) {
  auto engine = MakeEngine();
  const std::string full = Digest(*engine, Tier::kFull);
  const std::string bare = Digest(*engine, Tier::kBare);
  const std::string moment = Digest(*engine, Tier::kMoment);
  ASSERT_NE(full.find("\ng.moment wec function\n"), std::string::npos);
  ASSERT_NE(full.find("\ng._ wec function\n"), std::string::npos);
  EXPECT_EQ(Without(bare, {"g.moment", "g._", "g.require"}),
            Without(full, {"g.moment", "g._", "g.require"}));
  EXPECT_EQ(Without(moment, {"g._", "g.require"}), Without(full, {"g._", "g.require"}));
  for (const char* name : {"moment", "_", "require"}) {
    EXPECT_EQ(Attributes(bare, name), Attributes(full, name)) << name;
    if (std::string_view(name) != "moment") {
      EXPECT_EQ(Attributes(moment, name), Attributes(full, name)) << name;
    }
  }
  EXPECT_EQ(Digest(*engine, Tier::kShared), full);
  const char* names = "Reflect.ownKeys(globalThis).map(String).join()";
  const std::string full_names = Outcome(engine->EvalInForTest(names, Tier::kFull));
  ASSERT_NE(full_names.find(",moment,_,"), std::string::npos) << full_names;
  EXPECT_EQ(Outcome(engine->EvalInForTest(names, Tier::kBare)), full_names);
  EXPECT_EQ(Outcome(engine->EvalInForTest(names, Tier::kMoment)), full_names);
}

struct TierCase {
  const char* source;
  Tier want;
};

TEST(TiersTest, EachKindOfStringTakesItsTier) {
  const TierCase cases[] = {
      {"newest", Tier::kShared},
      {"今天", Tier::kShared},
      {"ws-custom", Tier::kShared},
      {"2021-12-31", Tier::kShared},
      {"1+2", Tier::kShared},
      {"'quoted' + \"text\"", Tier::kShared},
      {"true", Tier::kShared},
      {"'\\u4e2d'", Tier::kShared},
      {"Math.PI * 2", Tier::kShared},
      {"typeof x === 'undefined' ? 1 : 2", Tier::kShared},
      {"[1, 2][0]", Tier::kShared},
      {"10n", Tier::kShared},
      {"Unit pump", Tier::kNotCompiled},
      {"1 +", Tier::kNotCompiled},
      {"moment(", Tier::kNotCompiled},
      {"[1, 2]", Tier::kBare},        // an object value: run again in a new context
      {"Math.max", Tier::kBare},      // a function value
      {"({a: 1}).a", Tier::kBare},    // braces
      {"1 // comment", Tier::kBare},  // a comment
      {"/x/.source", Tier::kBare},    // a regular expression
      {"`x`", Tier::kBare},           // a template literal
      {"x = 1", Tier::kBare},         // an assignment
      {"[1].map(x => x * 2)", Tier::kBare},
      {"new Date(0)", Tier::kBare},
      {"[1].map(x => y)", Tier::kBare},  // an error thrown there stays there
      {"throw new Error('x')", Tier::kBare},
      {"'moment'", Tier::kShared},
      {"['moment']", Tier::kMoment},  // named, if only in a string
      {"typeof moment", Tier::kMoment},
      {"moment('2021-12-31').add(1, 'days').format('YYYY-MM-DD')", Tier::kMoment},
      {"_.sum([1, 2])", Tier::kFull},
      // Lodash's sloppy functions hand out the global object, so `_` never goes without `moment`.
      {"typeof (0, _.mixin)().moment", Tier::kFull},
      {"_.sum([moment('2021-01-02').date()])", Tier::kFull},
      {"this", Tier::kFull},
      {"globalThis.x", Tier::kFull},
      {"eval('1')", Tier::kFull},
      {"Function", Tier::kFull},
      {"''.constructor", Tier::kFull},
      {"typeof require", Tier::kShared},
      {"require('x')", Tier::kFull},
      {"\\u0061 = 1", Tier::kFull},
      {"with (Math) PI", Tier::kFull},
      // No forbidden name, but code from a string or a stack trace hook: run again with both.
      {"Object.getPrototypeOf(() => 1)['constr' + 'uctor']('return 1')()", Tier::kFull},
      {"Error['prepare' + 'StackTrace'] = () => 1; new Error().stack", Tier::kFull},
      {"try { null.x } catch (e) { e.stack.length > 0 }", Tier::kFull},
      {"try { moment.x.y } catch (e) { e.stack.length > 0 }", Tier::kFull},
  };
  auto engine = MakeEngine();
  for (const auto& c : cases) {
    Tier tier = Tier::kNotCompiled;
    static_cast<void>(engine->Eval(c.source, &tier));
    EXPECT_EQ(TierName(tier), TierName(c.want)) << c.source;
  }
}

// The tiers give what a new context with both libraries gives, and leave the long-lived context
// as it was made.
TEST(TiersTest, TiersAgreeWithANewContextHoldingBothLibraries) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  const auto corpus = testing::SettingsCorpus();
  ASSERT_GT(corpus.size(), 300u);
  int taken[5] = {};
  for (const auto& source : corpus) {
    Tier tier = Tier::kNotCompiled;
    const std::string got = Outcome(tiered->Eval(source, &tier));
    const std::string want = Outcome(reference->Eval(source));
    EXPECT_EQ(got, want) << source << " (" << TierName(tier) << ")";
    ++taken[static_cast<int>(tier)];
  }
  for (Tier t : {Tier::kNotCompiled, Tier::kShared, Tier::kBare, Tier::kMoment, Tier::kFull}) {
    EXPECT_GT(taken[static_cast<int>(t)], 5) << TierName(t);
  }
  EXPECT_EQ(Digest(*tiered, Tier::kShared), Digest(*tiered, Tier::kFull));
}

// Runs each source with tiers and in a new context with both libraries and wants the same outcome.
// Every source names no library, so the classifier sends it to a lean context: what keeps the
// result right there is the lean global object, not the classifier.
void ExpectLikeAFullContext(Engine& tiered, Engine& reference, const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    ASSERT_NE(LibrariesNamed(source), Reach::kBoth) << source;
    Tier tier = Tier::kNotCompiled;
    const std::string got = Outcome(tiered.Eval(source, &tier));
    EXPECT_EQ(got, Outcome(reference.Eval(source))) << source << " (" << TierName(tier) << ")";
  }
}

// A getter on Object.prototype is called with the global object as its receiver when a free name
// misses the global object, and several built-ins hand back their receiver: the global object
// without its name. Whatever a program then asks of it about the missing globals must be answered
// as in a full context.
TEST(TiersTest, TheGlobalObjectReachedWithoutItsNameShowsTheLibraries) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  const std::string viaGetter = "Object.defineProperty(Object.prototype, 'g', {get: Array.prototype.reverse}); ";
  const std::string viaValueOf = "Object.defineProperty(Object.prototype, 'g', {get: Object.prototype.valueOf}); ";
  const std::string lodash = "String.fromCharCode(95)";
  std::vector<std::string> sources;
  for (const std::string& reach : {viaGetter, viaValueOf}) {
    for (const std::string& probe : std::vector<std::string>{
             "typeof g['mo' + 'ment']",
             "typeof g[" + lodash + "]",
             "typeof g['requ' + 'ire']",
             "g['mo' + 'ment'] === undefined ? 'lean' : 'full'",
             "'mo' + 'ment' in g",
             lodash + " in g",
             "Object.prototype.hasOwnProperty.call(g, " + lodash + ")",
             "Object.hasOwn(g, 'requ' + 'ire')",
             "typeof Object.getOwnPropertyDescriptor(g, 'mo' + 'ment')",
             "JSON.stringify(Object.getOwnPropertyDescriptor(g, " + lodash + "), (k, v) => typeof v)",
             "Object.keys(g)",
             "var n = 0; for (var k in g) n++; n",
             "Reflect.ownKeys(g).length",
             "Object.getOwnPropertyNames(g).slice(-4)",
             "Object.entries(g).length",
             "JSON.stringify(Object.assign({}, g)).length",
             "g['mo' + 'ment'] = 1; typeof g['mo' + 'ment']",
             "g[" + lodash + "] = 2; Object.keys(g)",
             "delete g['mo' + 'ment']; ['mo' + 'ment' in g, typeof g['mo' + 'ment']]",
             "delete g[" + lodash + "]; Object.keys(g)",
             "Object.defineProperty(g, 'mo' + 'ment', {value: 3}); [g['mo' + 'ment'], 'mo' + 'ment' in g]",
             "Object.defineProperty(g, " + lodash + ", {enumerable: false}); Object.keys(g)",
             "Object.freeze(g); Object.isFrozen(g)",
             "Object.seal(g); [Object.isSealed(g), Object.isFrozen(g)]",
             "Object.preventExtensions(g); Object.isExtensible(g)",
             "Object.values(g).length",
             "Object.prototype[" + lodash + "] = 4; typeof g[" + lodash + "]",
             "Object.prototype['mo' + 'ment'] = 5; typeof g['mo' + 'ment']",
             "Object.prototype.toString.call(g)",
             "Object.getPrototypeOf(g) === Object.prototype",
             "Object.setPrototypeOf(g, {['mo' + 'ment']: 6}); typeof g['mo' + 'ment']",
             "[].concat.call(g)[0] === g && typeof [].concat.call(g)[0]['mo' + 'ment']",
             "typeof Reflect.get(g, 'mo' + 'ment')",
             "typeof g.g.g['requ' + 'ire']",
             "typeof g.notAGlobal",
         }) {
      sources.push_back(reach + probe);
    }
  }
  // In the Moment.js context Lodash is the missing library.
  sources.push_back(viaGetter + "moment.version + typeof g[" + lodash + "]");
  sources.push_back(viaGetter + "moment.version + Object.keys(g)");
  ExpectLikeAFullContext(*tiered, *reference, sources);
}

// Moment.js's locale loader reads the free names `module` and `require`: a full context finds the
// service's `require`, so what a program puts under those names on Object.prototype must not be
// found instead.
TEST(TiersTest, MomentsLocaleLoaderFindsTheServicesRequire) {
  auto tiered = MakeEngine();
  Options untiered;
  untiered.tiers = false;
  auto reference = MakeEngine(untiered);
  const std::string own =
      "Object.prototype['mod' + 'ule'] = {exports: {}}; "
      "Object.prototype['requ' + 'ire'] = function (name) { Object.prototype.called = name; }; ";
  ExpectLikeAFullContext(
      *tiered, *reference,
      {
          own + "[moment.locale('fr'), ({}).called]",
          own + "moment('2021-06-15', 'YYYY-MM-DD', 'de').locale() + ({}).called",
          own + "moment.locale('en'); [moment.locales(), ({}).called]",
          "Object.prototype['mod' + 'ule'] = {exports: 1}; [moment.locale('zh-cn'), moment.locales()]",
          "Object.prototype['requ' + 'ire'] = () => 'own'; moment.locale('fr')",
          "Object.prototype['mod' + 'ule'] = {}; moment.locale('fr')",
      });
}

// A program that runs a while in a lean context and then escalates runs again with a time and a
// heap budget of its own (its worst case is twice the limit), the first run's objects released.
TEST(TiersTest, ARunAgainAfterEscalatingHasBudgetsOfItsOwn) {
  const std::string escalate =
      "Object.defineProperty(Object.prototype, 'g', {get: Object.prototype.valueOf}); ";
  const auto heapTime = rowlark::testing::Scaled(std::chrono::milliseconds(2000));
  struct BudgetCase {
    Options options;
    std::string source;
  };
  const BudgetCase cases[] = {
      // Two thirds of the time limit before escalating, by each way to escalate.
      {{.timeout = std::chrono::milliseconds(900)},
       "var t = Date.now(); while (Date.now() - t < 600); " + escalate + "typeof g['mo' + 'ment']"},
      {{.timeout = std::chrono::milliseconds(900)},
       "var t = Date.now(); while (Date.now() - t < 600); "
       "Object.getPrototypeOf(() => 1)['constr' + 'uctor']('return 7')()"},
      {{.timeout = std::chrono::milliseconds(900)},
       "var t = Date.now(); while (Date.now() - t < 600); try { null.x } catch (e) { e.stack.length > 0 }"},
      // Two thirds of the heap limit, held to the end of the first run. The time limit only has to
      // stay out of the way of filling it (slow under the sanitizers).
      {{.timeout = heapTime, .heapLimitMb = 96},
       "var a = []; for (let i = 0; i < 4e6; i++) a.push(i + 0.5); " + escalate +
           "[a.length, typeof g['mo' + 'ment']]"},
      // The first run outgrows the heap after it escalated, on a path a full context does not take.
      {{.timeout = heapTime, .heapLimitMb = 64},
       escalate + "if (typeof g['mo' + 'ment'] !== 'function') new Array(2 ** 24).fill(0.5); 1"},
  };
  for (const auto& c : cases) {
    auto tiered = MakeEngine(c.options);
    Options untiered = c.options;
    untiered.tiers = false;
    auto reference = MakeEngine(untiered);
    const std::string want = Outcome(reference->Eval(c.source));
    ASSERT_EQ(want.rfind("value: ", 0), 0u) << c.source << ": " << want;
    Tier tier = Tier::kNotCompiled;
    EXPECT_EQ(Outcome(tiered->Eval(c.source, &tier)), want) << c.source;
    EXPECT_EQ(TierName(tier), TierName(Tier::kFull)) << c.source;
    // The engine's isolate is whole again: a lean string still runs lean.
    EXPECT_EQ(Outcome(tiered->Eval("[1, 2].map(x => x * 3)", &tier)), "value: [3,6]");
    EXPECT_EQ(TierName(tier), TierName(Tier::kBare));
  }
}

TEST(TiersTest, AWarmedThreadGivesWhatANewContextGives) {
  auto warmed = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  // The first two follow what the warm-up itself runs, through the caches it leaves behind.
  const char* sources[] = {"moment('2026-12-15 00:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
                           "_.max([1, 3])",
                           "moment('2020-01-02T03:04:05Z').utc().format('YYYY-MM-DD HH:mm')",
                           "_.sortBy([3, 1, 2])", "[1, 2].map(x => x * 3)", "6 * 7", "open",
                           "Object.keys(globalThis).length"};
  // A thread of its own, so that Warm is what makes its isolate.
  std::thread([&] {
    ASSERT_TRUE(warmed->Warm());
    for (const char* source : sources)
      EXPECT_EQ(Outcome(warmed->Eval(source)), Outcome(reference->Eval(source))) << source;
  }).join();
  warmed->Close();
  EXPECT_FALSE(warmed->Warm());
}

TEST(TiersTest, ClassifierRefusesWhatItCannotProvePure) {
  const char* impure[] = {
      "f()",          "a\n(b)",     "a.b()",
      "'x'(1)",       "(a)(b)",     "a[0](1)",
      "new Date",     "a = 1",      "a += 1",
      "a++",          "--a",        "delete a.b",
      "a **= 2",      "a ??= 1",    "a ||= 1",
      "a >>>= 1",     "x => x",     "a?.b",
      "a?.()",        "[...a]",     "{}",
      "`a`",          "a`b`",       "/a/",
      "typeof /a/",   "1 // c",     "1 /* c */",
      "1 <!-- c",     "--> c",      "\\u0061",
      "a\\u0062",     "#x",         "@d",
      "moment",       "_",          "a._ + _",
      "this",         "globalThis", "function f() {}",
      "class A {}",   "var a",      "let a",
      "const a = 1",  "if (a) b",   "throw a",
      "a\u00a0(b)",   "a\u3000(b)", "a\u2028(b)",
      "\ufeff1",      "a.(b)",      "import.meta",
      "1;\nnew Date", "yield",      "await x",
      "async",        "a /= 2",     "a.b.c()",
  };
  for (const char* s : impure) EXPECT_FALSE(IsPure(s)) << s;
  const char* pure[] = {
      "newest",
      "今天",
      "ws-custom",
      "2021-12-31",
      "1 + 2 * 3 / 4 % 5 ** 2",
      "'a' + \"b\"",
      "a ? b : c",
      "a ?? b",
      "!a && ~b || -c",
      "typeof a",
      "void 0",
      "a in b",
      "a instanceof b",
      "a.b.c",
      "a.new.delete",
      "a[b][0]",
      "[1, [2]]",
      "(a, b)",
      "a == b != c === d !== e",
      "a <= b >= c < d > e",
      "a << b >> c >>> d",
      "a & b | c ^ d",
      "'/* no comment */'",
      "'//'",
      "'\\'' + \"\\\"\"",
      "1.5e-3 + 0x1f + .5",
      "a\nb",
      "a; b;",
      "x: 1",
      "10n",
  };
  for (const char* s : pure) EXPECT_TRUE(IsPure(s)) << s;
}

TEST(TiersTest, ClassifierTakesOnlyLibraryCallsFreeOfEffectsOnLiterals) {
  const char* calls[] = {
      "moment('2021-06-15').add(1, 'days').format('YYYY-MM-DD')",
      "moment('2026-12-15 00:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
      "moment.utc('2021-01-01T08:00:00Z')",
      "moment.unix(1623715200).utc().format()",
      " moment().startOf('day').valueOf() ;\n",
      "moment('2021-06-15').diff(moment('2021-01-01'), 'days')",
      "moment({year: 2021, month: 5}).toObject()",
      "moment([2021, 5, 15]).isBetween('2021-01-01', '2021-12-31')",
      "moment('15/06/2021', 'DD/MM/YYYY', true).isValid()",
      "_.sum([1, 2, 3])",
      "_ . max ( [ 1 , -2.5 , 0x1F , .5 , 5. , ] )",
      "_.get({a: {b: [5]}, 'c d': 1, 2: null}, 'a.b[0]', 'none')",
      "_.map([{n: 1}, {n: 2}], 'n')",
      "_.sum([moment('2021-01-02').date(), 1])",
      "_.max([moment('2021-01-02').valueOf(), moment().diff(moment('2020-01-01'))])",
      "_.sortBy([{a: 2}, {a: 1}], ['a'])",
      "_.filter([{a: true}, {a: false}], {a: true})",
      "_.padStart('中文', 6, '0')",
      "_.isEqual(undefined, NaN)",
  };
  for (const char* s : calls) EXPECT_TRUE(IsLibraryCall(s)) << s;
  const char* others[] = {
      // Global or shared state, code from strings, functions called by name.
      "moment.locale('fr')", "moment().locale('fr').format()", "moment('2021-06-15', 'YYYY', 'fr').localeData()",
      "moment().set('year', 2020)", "moment().get('localeData')", "moment.updateLocale('en', {})",
      "moment.duration(1, 'days').humanize()", "moment.fn.format.call(1)", "moment.defaultFormat",
      "_.template('<%= x %>')({x: 4})", "_.mixin({})", "_.set({}, 'a', 1)", "_.uniqueId()",
      "_.random(1, 2)", "_.invoke({}, 'a')", "_.result({}, 'a')", "_.iteratee('a')", "_.times(2)",
      "_.chain([1]).value()", "_.runInContext()", "_.templateSettings", "_.now()",
      // Random numbers: a listed call's value may be kept and given again.
      "_.shuffle([1, 2])", "_.sample([1, 2])", "_.sampleSize([1, 2], 1)",
      // Prototypes and constructors, by any spelling.
      "_.get({}, '__proto__')", "_.get({}, 'constructor')", "_.keys({__proto__: 1})",
      "_.keys({'__proto__': 1})", "_.get(_.get([], 'prototype'), 'x')", "_.map([1], 'constructor.name')",
      "_.get({}, '__pro\\to__')", "_.get({}, '\\u005f_proto__')",
      // Anything but literals and listed calls as arguments.
      "_.sum([x])", "_.sum([1..valueOf])", "_.sum([1.toString])", "_.map([1], x => x)",
      "_.map([1], function (x) { return x })", "_.sum([Math.PI])", "_.sum([this])", "_.sum([{a}])",
      "_.sum([{[a]: 1}])", "_.sum([{a: 1, ...b}])", "_.sum([...a])", "_.sum([`1`])", "_.sum([/a/])",
      "moment(new Date())", "_.sum([1, , 2])", "_.get({get a() { return 1 }}, 'a')",
      "_.sum([_.sum])", "_.sum([(1)])", "_.sum([1 + 2])",
      // Anything around the call.
      "_.sum([1]) + 1", "_.sum([1]).toFixed(1)", "moment().format().length", "_.sum([1])\n(2)",
      "_.sum([1])\n--> x", "_.sum([1]) // c", "/* c */ _.sum([1])", "moment(); 1", "_.sum([1]); _.sum([2])",
      "[moment()]", "_['sum']([1])", "_.sum`1`", "_.sum", "moment", "_?.sum([1])", "new moment()",
      "_.sum([1]", "_.sum([1]))", "",
      // A moment given to Lodash, which would read the library's shared locale as data.
      "_.values(moment())", "_.get([moment().add(1, 'days')], '0._locale')", "_.toPairs({m: moment.utc()})",
      "_.values(moment().year(2020))", "_.keys(moment().clone())",
  };
  for (const char* s : others) EXPECT_FALSE(IsLibraryCall(s)) << s;
  std::string deep = "_.flattenDeep(";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  EXPECT_FALSE(IsLibraryCall(deep + ")"));
}

// Library calls share one long-lived context per thread: run again and again, mixed with programs
// that change the libraries in their own new contexts, each gives what a new context gives, and
// a failing call (the context is then replaced) changes nothing for the next.
TEST(TiersTest, LibraryCallsGiveWhatANewContextGives) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  const std::vector<std::string> calls = {
      "moment('2021-06-15 10:00:00').subtract(1, 'days').format('YYYY-MM-DD HH:mm:ss')",
      "moment('2021-06-15').add({days: 2, hours: 3}).toISOString()",
      "moment.utc('2021-01-01T08:00:00Z')",
      "moment('15/06/2021', 'DD/MM/YYYY').format('dddd, MMMM Do YYYY')",
      "moment('juin 2021', 'MMMM YYYY').isValid()",
      "moment('not a date').isValid()",
      "moment('2021-02-30').format()",
      "moment([2021, 5, 15]).toArray()",
      "moment('2021-06-15').from(moment('2021-06-20'))",
      "_.sum([1, 2, 3])",
      "_.get({a: {b: [5]}}, 'a.b[0]')",
      "_.groupBy(['one', 'two', 'three'], 'length')",
      "_.orderBy([{a: 2, b: 'x'}, {a: 1, b: 'y'}], ['a'], ['desc'])",
      "_.words('fred, barney, & pebbles')",
      "_.sum([1n, 2])",  // a TypeError thrown inside Lodash
      "_.camelCase('Foo Bar')",
      "_.range(3)",
  };
  const std::vector<std::string> changers = {
      "moment.locale('fr'); moment.fn.format = () => 'changed'; 1",
      "moment.defaultFormat = 'YYYY'; _.sum = () => 42; _.templateSettings.interpolate = /x/g; 2",
      "Object.prototype.n = 7; Array.prototype.push = null; String.prototype.split = () => []; 3",
      "RegExp.prototype.exec = () => null; Math.max = () => -1; 4",
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_TRUE(IsLibraryCall(calls[i])) << calls[i];
      const std::string& changer = changers[(i + round) % changers.size()];
      EXPECT_EQ(Outcome(tiered->Eval(changer)), Outcome(reference->Eval(changer)));
      Tier tier = Tier::kNotCompiled;
      EXPECT_EQ(Outcome(tiered->Eval(calls[i], &tier)), Outcome(reference->Eval(calls[i])))
          << calls[i] << " (round " << round << ")";
      EXPECT_EQ(TierName(tier), TierName(LibrariesNamed(calls[i]) == Reach::kMoment ? Tier::kMoment : Tier::kFull));
    }
  }
}

// Moment.js fills caches on its shared locale object as calls use them (long date formats, month
// parsers); what a later program can read of a moment must not show those of earlier calls.
TEST(TiersTest, LocaleCachesOfEarlierCallsStayOutOfSight) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  for (const std::string text : {"moment('2021-06-15').format('l ll')", "moment('juin 2021', 'MMMM YYYY').isValid()",
                                 "_.values(moment('2021-06-15'))", "_.get([moment('2021-06-15')], '0._locale')"}) {
    EXPECT_EQ(Outcome(tiered->Eval(text)), Outcome(reference->Eval(text))) << text;
  }
}

// Outcomes remembered by text are those of the run: the same text again, after programs that
// change other contexts or escalate (the shared context is then replaced), answers alike.
TEST(TiersTest, RememberedOutcomesAreThoseOfTheRun) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  const std::vector<std::string> texts = {
      "newest", "今天", "open", "1*2", "'a' + 1", "typeof require", "RegExp.$1", "Unit pump", "1 +",
      "x: 1", "Math.PI * 2", "10n", "2**53 + 1", "NaN", "(1, 2)", "toString", "[1][0]",
  };
  const std::vector<std::string> between = {
      "Object.prototype.newest = 1; newest",
      "globalThis.open = 2; Math.PI = 3; RegExp.prototype.x = /(a)/.exec('a'); open",
      "Object.defineProperty(Object.prototype, 'g', {get: Object.prototype.valueOf}); typeof g['mo' + 'ment']",
      "Function('return 1')()",
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& other = between[(i + round) % between.size()];
      EXPECT_EQ(Outcome(tiered->Eval(other)), Outcome(reference->Eval(other))) << other;
      Tier first = Tier::kFull, again = Tier::kFull;
      const std::string want = Outcome(reference->Eval(texts[i]));
      EXPECT_EQ(Outcome(tiered->Eval(texts[i], &first)), want) << texts[i];
      EXPECT_EQ(Outcome(tiered->Eval(texts[i], &again)), want) << texts[i];
      EXPECT_EQ(TierName(again), TierName(first)) << texts[i];
    }
  }
}

// A library call's value is kept only when its run read no clock: one that did runs again, and
// its value follows the time.
TEST(TiersTest, LibraryCallsThatReadTheClockRunAgain) {
  auto tiered = MakeEngine();
  for (const std::string text : {"moment().valueOf()", "moment('2000-01-01').diff(moment(), 'ms')",
                                 "moment.utc().format('x')"}) {
    ASSERT_TRUE(IsLibraryCall(text)) << text;
    auto first = tiered->Eval(text);
    ASSERT_TRUE(first.has_value()) << text << ": " << first.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto again = tiered->Eval(text);
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error().Message();
    EXPECT_NE(*again, *first) << text;
  }
}

// Flooded with distinct texts, the table of kept values starts again; values too large to keep,
// and objects, are given afresh each time. Every answer stays what the text gives.
TEST(TiersTest, KeptLibraryValuesStayRightUnderAFlood) {
  auto tiered = MakeEngine();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1500; ++i) {
      const std::string text = "_.add(" + std::to_string(i) + ", 1)";
      auto got = tiered->Eval(text);
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
      ASSERT_EQ(*got, json::Value(i + 1.0)) << text;
    }
    auto big = tiered->Eval("_.repeat('ab', 300)");
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    std::string abs;
    for (int k = 0; k < 300; ++k) abs += "ab";
    EXPECT_EQ(*big, json::Value(abs));
    auto list = tiered->Eval("_.range(3)");
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    EXPECT_EQ(*list, json::Value::array({0, 1, 2}));
  }
}

}  // namespace
}  // namespace rowlark::service::flow::js

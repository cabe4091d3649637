#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/js/classify.h"
#include "service/flow/js/corpus.h"
#include "service/flow/js/engine.h"
#include "service/flow/js/engines.h"
#include "service/flow/js/libs.h"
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

std::string DigestOf(const Result<json::Value>& got) {
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got && got->is_string() ? got->get<std::string>() : "";
}

// A new context made from the snapshot is the context of the one program once the libraries ran:
// every global, its attributes and its place among the global object's names (`require` first),
// down to a few levels, and the RegExp statics the libraries' last match left.
TEST(TiersTest, ANewContextIsTheOneProgramsAfterTheLibraries) {
  auto engine = MakeEngine();
  const std::string one = DigestOf(engine->OneProgramForTest(kGlobalDigest));
  ASSERT_NE(one.find("\ng.moment wec function\n"), std::string::npos);
  ASSERT_NE(one.find("\ng._ wec function\n"), std::string::npos);
  EXPECT_EQ(DigestOf(engine->Eval(kGlobalDigest)), one);
  for (const char* probe : {"Reflect.ownKeys(globalThis).map(String).join()", "Object.keys(this).join()",
                            "[RegExp.lastMatch, RegExp.input, RegExp.lastParen, RegExp.leftContext.length]",
                            "[Math.random.name, Math.random.length, String(Math.random), typeof Math.random.prototype]",
                            "Object.getOwnPropertyNames(Math.random).join()"}) {
    EXPECT_EQ(Outcome(engine->Eval(probe)), Outcome(engine->OneProgramForTest(probe))) << probe;
  }
}

// The route each kind of string takes (routes are texts for people; these are the engine's).
TEST(TiersTest, EachKindOfStringTakesItsRoute) {
  const std::string_view shared = "a pure expression, in the thread's long-lived context";
  const std::string_view compile = "a syntax error, found before anything ran";
  const std::string_view fresh = "a new context, after the libraries";
  const std::string_view whole = "the whole program text, in a new context";
  const std::pair<const char*, std::string_view> cases[] = {
      {"newest", shared},
      {"今天", shared},
      {"2021-12-31", shared},
      {"'quoted' + \"text\"", shared},
      {"Math.PI * 2", shared},
      {"typeof x === 'undefined' ? 1 : 2", shared},
      {"RegExp.lastMatch", shared},
      {"Unit pump", compile},
      {"moment(", compile},
      {"[1, 2]", fresh},  // an object value: run again in a new context
      {"Math.max", fresh},
      {"[1].map(x => x * 2)", fresh},
      {"_.sum([1, 2])", fresh},
      {"typeof moment", fresh},
      {"x = 1; x", fresh},
      {"[1].map(function (x) { return x })", fresh},
      {"var x = 1; x", whole},
      {"function moment() { return 1 } moment.version", whole},
      {"let Object = 1; Object", whole},
      {"if (1) { var y }", whole},
      {"class A {}", whole},
  };
  auto engine = MakeEngine();
  for (const auto& [source, want] : cases) {
    std::string_view route;
    static_cast<void>(engine->Eval(source, &route));
    EXPECT_EQ(route, want) << source;
  }
  // A text run again is answered from the outcome of its first run in a new context; one that
  // ran in the long-lived context runs there again.
  std::string_view route;
  static_cast<void>(engine->Eval("_.sum([1, 2])", &route));
  EXPECT_EQ(route, "remembered: the outcome of the same text in a new context");
  static_cast<void>(engine->Eval("Unit pump", &route));
  EXPECT_EQ(route, "remembered: the outcome of the same text in a new context");
  static_cast<void>(engine->Eval("newest", &route));
  EXPECT_EQ(route, shared);
}

// The tiers give what a new context with both libraries gives, and leave the long-lived context
// as it was made.
TEST(TiersTest, TiersAgreeWithANewContextHoldingBothLibraries) {
  auto tiered = MakeEngine();
  auto reference = MakeEngine({.tiers = false});
  const auto corpus = testing::SettingsCorpus();
  ASSERT_GT(corpus.size(), 300u);
  std::map<std::string_view, int> taken;
  for (int round = 0; round < 2; ++round) {
    for (const auto& source : corpus) {
      std::string_view route;
      const std::string got = Outcome(tiered->Eval(source, &route));
      const std::string want = Outcome(reference->Eval(source));
      EXPECT_EQ(got, want) << source << " (" << route << ")";
      ++taken[route];
    }
  }
  // The corpus takes every route through the engine, or the comparison above proves less than it
  // seems (the native Moment.js chains have tests of their own).
  taken.erase("computed natively: a Moment.js chain, run by no script");
  EXPECT_EQ(taken.size(), 5u);
  for (const auto& [route, count] : taken) EXPECT_GT(count, 5) << route;
}

// Runs each source with tiers and in a new context with both libraries and wants the same outcome.
void ExpectLikeAFullContext(Engine& tiered, Engine& reference, const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    std::string_view route;
    const std::string got = Outcome(tiered.Eval(source, &route));
    EXPECT_EQ(got, Outcome(reference.Eval(source))) << source << " (" << route << ")";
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
      EXPECT_EQ(Outcome(tiered->Eval(calls[i])), Outcome(reference->Eval(calls[i])))
          << calls[i] << " (round " << round << ")";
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
// change their own contexts, answers alike.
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
      const std::string want = Outcome(reference->Eval(texts[i]));
      EXPECT_EQ(Outcome(tiered->Eval(texts[i])), want) << texts[i];
      EXPECT_EQ(Outcome(tiered->Eval(texts[i])), want) << texts[i];
    }
  }
}

// An outcome is kept only when its run read neither the clock nor random numbers, by whatever
// route (names built at run time included): one that did runs again, and its value follows.
TEST(TiersTest, RunsThatReadTheClockOrDrawRandomNumbersRunAgain) {
  auto tiered = MakeEngine();
  for (const std::string text :
       {"moment().valueOf()", "moment('2000-01-01').diff(moment(), 'ms')", "moment.utc().format('x')",
        "Date.now()", "new Date().getTime()", "this['Da' + 'te']['n' + 'ow']()",
        "_.random(0, 1e15)", "Math['ran' + 'dom']()", "_[['ran', 'dom'].join('')](1, 1e15)",
        "_.shuffle(_.range(40)).join()", "_.sample(_.range(1e6))", "_.sampleSize(_.range(1e6), 3)",
        "[1, 2].map(() => Math.random())"}) {
    auto first = tiered->Eval(text);
    ASSERT_TRUE(first.has_value()) << text << ": " << first.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto again = tiered->Eval(text);
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error().Message();
    EXPECT_NE(*again, *first) << text;
  }
}

// `_.uniqueId` counts from the start in every new context: the same text gives the same id.
TEST(TiersTest, EveryStringCountsUniqueIdsAfresh) {
  auto tiered = MakeEngine();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Outcome(tiered->Eval("_.uniqueId('d')")), "value: \"d1\"");
    EXPECT_EQ(Outcome(tiered->Eval("_.uniqueId('e') + _.uniqueId('e')")), "value: \"e1e2\"");
  }
}

// What may declare a name at the top level of the one program runs as that program.
TEST(TiersTest, DeclarationsAreFoundWhereverTheyMayBe) {
  const char* declaring[] = {
      "var a", "let a", "const a = 1", "function f() {}", "class A {}", "async function f() {}",
      "function* g() {}", "if (1) { var a }", "for (var i = 0; i < 1; i++);", "{ function f() {} }",
      "if (1) function f() {}", "x\nfunction f() {}", "1; function f() {}", "/* c */ function f() {}",
      "l: function f() {}", "x\n-->c\nfunction f() {}", "a\u00a0function f() {}", "a\u2028function f() {}",
      "try {} catch (e) { var v }", "'var'", "a.b; let\nx = 1",
  };
  for (const char* s : declaring) EXPECT_TRUE(MayDeclare(s)) << s;
  const char* not_declaring[] = {
      "1 + 2", "newest", "_.map([1], function (x) { return x })", "[1].map(function (x) { return x })",
      "(function () { return 1 })()", "a = function () {}", "x ? function () {} : 1", "!function () {}()",
      "a.var + a.let + a.const + a.function + a.class", "({a: 1, class: 2})", "variable + classic + functional",
      "(class {})", "[class {}, function () {}]",
  };
  for (const char* s : not_declaring) EXPECT_FALSE(MayDeclare(s)) << s;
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

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/js/classify.h"
#include "service/flow/js/corpus.h"
#include "service/flow/js/engine.h"

namespace rowlark::service::flow::js {
namespace {

std::shared_ptr<Engine> MakeEngine(Options options = {}) {
  auto engine = Engine::Create(std::move(options));
  EXPECT_TRUE(engine.has_value()) << engine.error().Message();
  return engine ? *engine : nullptr;
}

std::string Outcome(const Result<json::Value>& r) {
  if (!r) return "error: " + r.error().Message();
  return "value: " + json::Marshal(*r).value_or("?");
}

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

// The lean contexts are the full one without a library: loading the libraries changed nothing else
// (no built-in touched, no global besides `moment` and `_`, the RegExp statics alike).
TEST(TiersTest, LeanContextsDifferOnlyByTheMissingLibraries) {
  auto engine = MakeEngine();
  const std::string full = Digest(*engine, Tier::kFull);
  ASSERT_NE(full.find("\ng.moment "), std::string::npos);
  ASSERT_NE(full.find("\ng._ "), std::string::npos);
  EXPECT_EQ(Without(Digest(*engine, Tier::kBare), {"g.require"}),
            Without(full, {"g.moment", "g._", "g.require"}));
  EXPECT_EQ(Without(Digest(*engine, Tier::kMoment), {"g.require"}),
            Without(full, {"g._", "g.require"}));
  EXPECT_EQ(Digest(*engine, Tier::kShared), full);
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

}  // namespace
}  // namespace rowlark::service::flow::js

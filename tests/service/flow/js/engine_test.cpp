/*
 * Checks the engine from outside, by giving Eval source text and comparing the JSON value or the
 * error message that comes back. Tests of plain results share one engine for the whole process,
 * while tests of limits, modules, contexts and closing build their own with the options they need.
 * After a run is cut short, the tests evaluate something trivial on the same engine, because a
 * failure must not spoil the next run. Error texts are compared literally, so rewording a message
 * in the engine means changing it here.
 */
#include "service/flow/js/engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/flow/js/engines.h"
#include "service/flow/js/libs.h"

namespace rowlark::service::flow::js {
namespace {

using json::Value;

using testing::MakeEngine;
// The engine is created at the first call and kept until the process ends. Tests that use it
// therefore run on an engine other tests have already used, and state leaking from one evaluation
// could show up in a different test.
Engine& Shared() {
  static std::shared_ptr<Engine> engine = MakeEngine();
  return *engine;
}

// One source text and the result expected of it, used by the shared engine's tests and by the
// module tests.
struct ValueCase {
  const char* source;
  // Must be valid JSON, since the parsed result is dereferenced directly.
  const char* want;  // JSON text of the expected value
};

TEST(EngineTest, CompletionValues) {
  // The want column also records how values without a JSON form come back: undefined, NaN, 1/0 and
  // a function all become null, and a Date or a moment becomes its ISO text. A BigInt passes at
  // any size if a double holds it exactly, so 2n ** 70n is accepted although it exceeds 64 bits.
  const ValueCase cases[] = {
      {"1+2", "3"},
      {"123", "123"},
      {"true", "true"},
      {"2021-12-31", "1978"},
      {"", "null"},
      {"null", "null"},
      {"var x = 5", "null"},
      {"'a' + 'b'", R"("ab")"},
      {"'\\u4e2d\\u6587'", R"("中文")"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"NaN", "null"},
      {"1/0", "null"},
      {"[1, 'x', null, undefined]", R"([1,"x",null,null])"},
      {"({b: [true], a: {c: 1.5}})", R"({"a":{"c":1.5},"b":[true]})"},
      {"[1, 2, 3].map(x => x * 2)", "[2,4,6]"},
      {"_.sum(_.map([{n: 1}, {n: 2}], 'n'))", "3"},
      {"_.chunk(['a', 'b', 'c'], 2)", R"([["a","b"],["c"]])"},
      {"moment('2021-12-31', 'YYYY-MM-DD').add(1, 'days').format('YYYY-MM-DD')", R"("2022-01-01")"},
      {"moment.utc('2021-01-01T08:00:00Z')", R"("2021-01-01T08:00:00.000Z")"},
      {"new Date(0)", R"("1970-01-01T00:00:00.000Z")"},
      {"(function () {})", "null"},
      {"if (true) { 7 }", "7"},
      // Sloppy mode, as when the text follows the libraries: a leading string is no directive.
      {"'use strict'; undeclared = 4; undeclared", "4"},
      // The string's first line is a line of its own: "-->" at its start opens a comment.
      {"--> a comment, as at the start of any line\n7", "7"},
      {"  --> also after spaces\n8", "8"},
      {"1;\n--> and on a later line\n9", "9"},
      {"typeof require", R"("function")"},
      {"Promise.resolve(1)", "{}"},
      // Undefined members are kept as null; BigInts become numbers when they can without loss.
      {"({a: undefined, b: [undefined], c: {toJSON() {}}})", R"({"a":null,"b":[null],"c":null})"},
      {"10n", "10"},
      {"-(2n ** 53n)", "-9007199254740992"},
      {"2n ** 64n", "18446744073709551616"},
      {"({big: 2n ** 70n, small: -3n})", R"({"big":1180591620717411303424,"small":-3})"},
  };
  for (const auto& c : cases) {
    auto got = Shared().Eval(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().Message();
    // Compares parsed values rather than texts, so spacing in the expected JSON does not matter.
    EXPECT_EQ(*got, *json::Unmarshal(c.want)) << c.source;
  }
}

// Stack traces tell positions in the one program: the string's lines follow the libraries' lines,
// its columns count from its first character.
TEST(EngineTest, StackTracesTellPositionsInTheOneProgram) {
  const auto lines = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n'); };
  // The line on which the string starts, derived from the library texts so that replacing a
  // library needs no change here: the line breaks in both, two more breaks, and one because lines
  // count from 1.
  const auto first = lines(Moment) + lines(Lodash) + 2 + 1;
  // Element 1 of the split stack is the top frame, as element 0 holds the message. In the second
  // case two spaces and the 14 characters of "[0].map(() => " precede new, which puts it in column
  // 17. In the last, "var v; " takes seven characters, hence column 8.
  const std::pair<const char*, std::string> cases[] = {
      {"new Error('m').stack.split('\\n')[1]", fmt::format("    at <eval>:{}:1", first)},
      {"  [0].map(() => new Error('m').stack.split('\\n')[1])[0]", fmt::format("    at <eval>:{}:17", first)},
      {"1;\n  new Error('m').stack.split('\\n')[1]", fmt::format("    at <eval>:{}:3", first + 1)},
      {"var v; new Error('m').stack.split('\\n')[1]", fmt::format("    at <eval>:{}:8", first)},
  };
  for (const auto& [source, want] : cases) {
    auto got = Shared().Eval(source);
    ASSERT_TRUE(got.has_value()) << source << ": " << got.error().Message();
    EXPECT_EQ(*got, Value(want)) << source;
  }
}

TEST(EngineTest, FailuresCarryTheEnginesMessage) {
  // Unlike in stack traces, lines here count from the string's own first line. Columns start at 1
  // too: in "  null.x" the failing property x is the eighth character. The object whose toString
  // throws leaves no text to report, so the message falls back to the bare word exception.
  const std::pair<const char*, const char*> cases[] = {
      {"newest", "ReferenceError: newest is not defined at <eval>:1:1"},
      {"pump-5", "ReferenceError: pump is not defined at <eval>:1:1"},
      {"Unit pump", "SyntaxError: Unexpected identifier at <eval>:1:6"},
      {"  null.x", "TypeError: Cannot read properties of null (reading 'x') at <eval>:1:8"},
      {"1 --> 2", "SyntaxError: Invalid left-hand side expression in postfix operation at <eval>:1:1"},
      {"1 +\n nothing.here", "ReferenceError: nothing is not defined at <eval>:2:2"},
      {"throw new Error('boom')", "Error: boom at <eval>:1:1"},
      {"var a; newest", "ReferenceError: newest is not defined at <eval>:1:8"},
      {"throw {toString() { throw 1 }}", "exception at <eval>:1:1"},
      {"a = {}; a.self = a; a", "TypeError: Converting circular structure to JSON"},
      // A BigInt that no double holds exactly fails rather than wrap or round.
      {"2n ** 53n + 1n", "RangeError: the BigInt 9007199254740993n has no exact number value"},
      {"2n ** 64n + 1n", "RangeError: the BigInt 18446744073709551617n has no exact number value"},
      {"[-(2n ** 63n) - 1n]", "RangeError: the BigInt -9223372036854775809n has no exact number value"},
  };
  for (const auto& [source, want] : cases) {
    auto got = Shared().Eval(source);
    ASSERT_FALSE(got.has_value()) << source;
    // Only the beginning is compared, so a message may go on after the expected part. A message
    // shorter than that still fails, because substr then returns all of it.
    EXPECT_EQ(got.error().Message().substr(0, std::string_view(want).size()), want) << source;
  }
}

TEST(EngineTest, NothingSurvivesAnEvaluation) {
  // Touches five separate places: the global object, both libraries and two built-in prototypes.
  // The trailing 1 gives the run a plain result.
  ASSERT_TRUE(Shared().Eval("globalThis.leak = 1; moment.extra = 2; _.extra = 3; "
                            "Object.prototype.polluted = 4; Array.prototype.map = null; 1").has_value());
  // typeof turns a missing name into text instead of an error, so all five probes fit in one
  // evaluation. The polluted member is read directly, and its undefined becomes null inside the
  // array. The last probe needs a working Array.prototype.map, which the first run set to null.
  auto got = Shared().Eval("[typeof leak, typeof moment.extra, typeof _.extra, ({}).polluted, "
                           "[1].map(x => x + 1)]");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *json::Unmarshal(R"(["undefined","undefined","undefined",null,[2]])"));
}

TEST(EngineTest, SettingsGiveDefaults) {
  EXPECT_EQ(Options::From({}).timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(Options::From({}).heapLimitMb, 256u);
  // Timeout counts milliseconds and HeapLimit megabytes.
  auto set = Options::From({.Timeout = 50, .HeapLimit = 64, .ModuleDir = "/m"});
  EXPECT_EQ(set.timeout, std::chrono::milliseconds(50));
  EXPECT_EQ(set.heapLimitMb, 64u);
  EXPECT_EQ(set.moduleDir, "/m");
  EXPECT_TRUE(Options::From({}).tiers);
  EXPECT_FALSE(Options::From({.Tiers = false}).tiers);
}

// Runaway programs end as failures within their bounds, and the thread's isolate keeps working,
// while other threads evaluate undisturbed on the same engines.
TEST(EngineTest, RunawayProgramsAreBoundedWhileOthersEvaluate) {
  // Each of the two engines has one tight bound and one generous one, so the message shows which
  // bound ended the run: 1000 ms here, 32 MB of heap for the other.
  auto timed =
      MakeEngine({.timeout = std::chrono::milliseconds(1000), .heapLimitMb = 256, .moduleDir = ""});
  auto small =
      MakeEngine({.timeout = std::chrono::seconds(60), .heapLimitMb = 32, .moduleDir = ""});
  struct Runaway {
    Engine* engine;
    const char* source;
    const char* want;
  };
  // The limit must hold where a script might slip past it: inside a try that catches everything,
  // in a toJSON called while the result is being converted, and in code built from strings. An
  // array of 50000 doubles takes about 400 KB, so some 80 of them fill 32 MB. ArrayBuffer memory
  // lies outside the JavaScript heap, which is why that case ends in a RangeError instead of the
  // heap message.
  const Runaway runaways[] = {
      {timed.get(), "while (true) {}", "time limit of 1000 ms exceeded"},
      {timed.get(), "for (;;) { try { while (true) {} } catch (e) {} }", "time limit of 1000 ms exceeded"},
      {timed.get(), "JSON.stringify({toJSON() { for (;;) {} }})", "time limit of 1000 ms exceeded"},
      {timed.get(), "({toJSON() { for (;;) {} }})", "time limit of 1000 ms exceeded"},
      // After the libraries, and as the whole program text (a declaration).
      {timed.get(), "moment('2021-01-01'); while (true) {}", "time limit of 1000 ms exceeded"},
      {timed.get(), "var forever = true; while (forever) {}", "time limit of 1000 ms exceeded"},
      {timed.get(), "Object.getPrototypeOf(() => 1)['constr' + 'uctor']('for (;;) {}')()", "time limit of 1000 ms exceeded"},
      {small.get(), "const a = []; for (;;) { const b = new Array(50000); for (let i = 0; i < b.length; i++) b[i] = i + 0.5; a.push(b) }",
       "heap limit of 32 MB reached"},
      {small.get(), "const b = []; while (true) b.push(new ArrayBuffer(8 << 20))",
       "RangeError: Array buffer allocation failed"},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex failure_mu;
  std::string failure;
  // One counter per thread. No two threads touch the same element, and the totals are read only
  // after the joins, so no lock is needed.
  std::vector<int> done(3, 0);
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Alternates between both engines, so that each is busy with ordinary work while the other
        // thread drives it to its limit.
        Engine& engine = i % 2 == 0 ? *timed : *small;
        auto got = engine.Eval("_.sum([1, 2, 3]) + moment('2021-01-02').date()");
        // The sum is 6 and the day of the month is 2, so 8. The expression needs both libraries.
        if (got && *got == Value(8.0)) {
          ++done[t];
        } else {
          ++failures;
          // failure is a plain string written by several threads. It keeps the most recent
          // message, for the assertion after the joins.
          std::lock_guard lock(failure_mu);
          failure = got ? json::Marshal(*got).value_or("?") : got.error().Message();
        }
      }
    });
  }
  // The cases run one after another on a single thread, so the 40 + 2 that follows each runs on
  // the very thread that was just cut off. A failed ASSERT leaves only this lambda, and the joins
  // below still happen.
  std::thread runaway([&] {
    for (const auto& r : runaways) {
      auto got = r.engine->Eval(r.source);
      ASSERT_FALSE(got.has_value()) << r.source;
      EXPECT_EQ(got.error().Message().substr(0, std::string_view(r.want).size()), r.want) << r.source;
      auto after = r.engine->Eval("40 + 2");
      ASSERT_TRUE(after.has_value()) << "after " << r.source << ": " << after.error().Message();
      EXPECT_EQ(*after, Value(42.0));
    }
  });
  // The order matters: the others must keep evaluating until the last runaway is over, and they
  // loop until stop is set, so joining them first would hang.
  runaway.join();
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(failures.load(), 0) << failure;
  // Without this a thread that finished no evaluation at all would pass, having counted no
  // failures.
  for (int t = 0; t < 3; ++t) EXPECT_GT(done[t], 0) << "thread " << t;
}

// V8 ends the process when the heap cannot take an allocation under way; one object (an array's
// elements, a flat string) may be far larger than the whole limit.
TEST(EngineTest, OneAllocationFarPastTheHeapLimitEndsTheRunNotTheProcess) {
  auto small = MakeEngine({.timeout = std::chrono::seconds(60), .heapLimitMb = 32, .moduleDir = ""});
  // 2 ** 24 doubles need 128 MB in one block, four times the limit. The repeated string has 2 **
  // 27 characters, and upper-casing it needs them as one flat text, again 128 MB.
  for (const char* source : {"new Array(2 ** 24).fill(0.5).length", "'x'.repeat(2 ** 27).toUpperCase().length"}) {
    auto got = small->Eval(source);
    ASSERT_FALSE(got.has_value()) << source;
    EXPECT_EQ(got.error().Message(), "heap limit of 32 MB reached") << source;
    auto after = small->Eval("40 + 2");
    ASSERT_TRUE(after.has_value()) << "after " << source << ": " << after.error().Message();
    EXPECT_EQ(*after, Value(42.0));
  }
}

// Gives each test a fresh directory tree and an engine that loads from its modules folder.
// secret.js sits one level above that folder, within reach of a path that climbs out.
class RequireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files. Ids are
    // reused, so a tree left by an earlier process is removed first.
    root_ = std::filesystem::temp_directory_path() / ("rowlark-js-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "modules" / "sub");
    Write("modules/twice.js", "module.exports = { twice: x => 2 * x };");
    Write("modules/limits.json", R"({"max": 9})");
    // Both requires are relative to this file's own folder, not to the module directory: twice(21)
    // gives the 42 expected below.
    Write("modules/sub/index.js", "exports.v = require('../twice').twice(require('./leaf').n);");
    Write("modules/sub/leaf.js", "exports.n = 21;");
    Write("modules/loop.js", "while (true) {}");
    Write("secret.js", "module.exports = 'secret';");
    // The link's name lies inside the module directory and its target outside, so checking the
    // name alone would let it through.
    std::filesystem::create_symlink(root_ / "secret.js", root_ / "modules" / "link.js");
    // Created last because the engine checks at creation that the module directory exists.
    engine_ = MakeEngine(
        {.timeout = std::chrono::milliseconds(1000), .moduleDir = (root_ / "modules").string()});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next evaluation reads it. An existing file is replaced.
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }

  std::filesystem::path root_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RequireTest, LoadsModulesFromTheModuleDirectoryOnly) {
  // Covers a bare name, an explicit extension, a JSON file and a folder with index.js. The last
  // case shows that two spellings of one module give the same exports object within a run.
  const ValueCase found[] = {
      {"require('twice').twice(4)", "8"},
      {"require('./twice.js').twice(1)", "2"},
      {"require('limits').max", "9"},
      {"require('sub').v", "42"},
      {"require('twice') === require('./twice')", "true"},
  };
  for (const auto& c : found) {
    auto got = engine_->Eval(c.source);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().Message();
    EXPECT_EQ(*got, *json::Unmarshal(c.want)) << c.source;
  }
  const std::string outside = (root_ / "secret.js").string();
  // Paths that climb out directly or through sub, an absolute path, the link, a Node built-in, an
  // empty name and the directory itself. secret.js does exist, so those refusals come from where
  // it lies, and they read the same as for a missing file.
  for (const std::string& name : std::vector<std::string>{"../secret", "../secret.js", outside, "link", "sub/../../secret", "fs", "", "."}) {
    auto got = engine_->Eval("require('" + name + "')");
    ASSERT_FALSE(got.has_value()) << name;
    // 24 is the length of the expected prefix.
    EXPECT_EQ(got.error().Message().substr(0, 24), "Error: module not found:") << name;
  }
  // A module's top-level code runs under the same time limit as the string that requires it.
  auto looping = engine_->Eval("require('loop')");
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(looping.error().Message(), "time limit of 1000 ms exceeded");
}

// A module's outcome is that of the file as it is now: nothing of an earlier read is kept.
TEST_F(RequireTest, AModuleChangedOnDiskGivesItsNewContents) {
  // The same engine serves all three rounds. The first two texts have equal length, so noticing a
  // change by file size would not be enough.
  for (const char* value : {"1", "2", "'three'"}) {
    Write("modules/changing.js", std::string("module.exports = ") + value + ";");
    auto got = engine_->Eval("require('changing')");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The JavaScript literal has single quotes, which JSON does not accept, so the expected value
    // is spelled separately.
    EXPECT_EQ(*got, *json::Unmarshal(std::string_view(value) == "'three'" ? "\"three\"" : value));
  }
}

TEST_F(RequireTest, WithoutModuleDirectoryEveryRequireFails) {
  // Uses the shared engine, made with default options, although the fixture has put twice.js on
  // disk.
  auto got = Shared().Eval("require('twice')");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Error: module not found: twice at <eval>:1:1");
}

TEST(EngineTest, TheCallersContextEndsARun) {
  // The engine's own limit is far longer than the 100 ms used below, so a run that ends early was
  // ended by its context.
  auto engine = MakeEngine({.timeout = std::chrono::seconds(30)});
  // A deadline, a cancel from another thread, and a context already done before the run.
  auto [timed, cancelTimed] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto got = engine->Eval("while (true) {}", nullptr, &timed);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context deadline exceeded");

  auto [cancellable, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // If the cancel came before the loop started, the outcome would be the same message, so the test
  // does not depend on timing.
  got = engine->Eval("moment(); for (;;) {}", nullptr, &cancellable);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context canceled");

  // The context stays cancelled, so even a sum that would finish at once is refused.
  got = engine->Eval("1 + 1", nullptr, &cancellable);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context canceled");

  // The isolate serves the next run as before.
  got = engine->Eval("1 + 1", nullptr, &timed);
  ASSERT_FALSE(got.has_value());
  auto live = Context::Background();
  got = engine->Eval("[1, 2].map(x => x * 2)", nullptr, &live);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Value::parse("[2, 4]"));
}

TEST(EngineTest, MissingModuleDirectoryIsAStartError) {
  // Calls Create directly, since MakeEngine would record the expected error as a test failure. The
  // directory is checked here, not at the first require.
  auto engine = Engine::Create({.moduleDir = "/nonexistent/rowlark-modules"});
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().Message(), "js: module directory /nonexistent/rowlark-modules: No such file or directory");
}

TEST(EngineTest, NewEngineTakesItsSettingsAndItsCleanupClosesIt) {
  auto made = NewEngine({.Timeout = 1234, .HeapLimit = 48, .ModuleDir = ""});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  Engine& engine = *made->component;
  EXPECT_EQ(engine.options().timeout, std::chrono::milliseconds(1234));
  EXPECT_EQ(engine.options().heapLimitMb, 48u);
  // Shows that the engine worked before cleanup, so the failure below can only come from closing
  // it.
  ASSERT_TRUE(engine.Eval("1+1").has_value());
  made->cleanup();
  // Evaluating on a closed engine returns an error. The reference points into made, which has to
  // stay alive until here.
  auto after = engine.Eval("1+1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "js: the engine is closed");
}

}  // namespace
}  // namespace rowlark::service::flow::js

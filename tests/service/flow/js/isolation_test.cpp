// Strings that changed what later strings compute, or that the one program runs otherwise than a
// script after the libraries: each, and probes after it on the same engine, must give what the
// one program gives in a new context.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/flow/js/engine.h"
#include "service/flow/js/engines.h"

namespace rowlark::service::flow::js {
namespace {

using testing::MakeEngine;
using testing::Outcome;

// `__proto__`, built at run time so that the text never holds it.
constexpr std::string_view kProto = "_.join(['__', 'proto', '__'], '')";

std::string Attack(std::string_view pattern) {
  std::string out(pattern);
  for (size_t at; (at = out.find("PROTO")) != std::string::npos;) out.replace(at, 5, kProto);
  return out;
}

// What a later string reads of the state the attacks aim at: by Lodash, by Moment.js, and
// (the pure ones) in the long-lived context.
const std::vector<std::string> kProbes = {
    "_.get({}, 'polluted', 'no')",
    "_.get({}, 'x', 'n')",
    "({}).toString()",
    "({}).polluted",
    "Object.getOwnPropertyNames(Object.prototype).length",
    "moment(0).format(['YYYY'])",
    "moment('2024-03-01').format(true)",
    "moment('2024-03-01').format('YYYY-MM-DD')",
    "moment('2024-03-01').format('dddd MMMM')",
    "moment.locale()",
    "_.template('<%= a %>')({a: 1})",
    "_.uniqueId()",
    "Object.prototype.polluted",
    "typeof Object.prototype.toString",
    "[] + {}",
    "RegExp.lastMatch",
};

TEST(IsolationTest, NoStringChangesWhatAnotherComputes) {
  const std::vector<std::string> attacks = {
      Attack("_.pick(_.fromPairs([[PROTO, {polluted: 'yes'}]]), [[PROTO, 'polluted']])"),
      // As the text of "${note} " with the variable holding the call.
      Attack("_.pick(_.fromPairs([[PROTO, {polluted: 'yes'}]]), [[PROTO, 'polluted']]) "),
      Attack("_.omit({}, [[PROTO, 'toString']])"),
      Attack("_.set({}, [PROTO, 'polluted'], 'yes')"),
      Attack("_.setWith({}, [PROTO, 'polluted'], 'yes', Object)"),
      Attack("_.zipObjectDeep([[PROTO, 'polluted'].join('.')], ['yes'])"),
      Attack("_.update({}, [PROTO, 'polluted'], () => 'yes')"),
      Attack("_.unset({}, [PROTO, 'toString'])"),
      "_.merge({}, JSON.parse('{\"__proto__\": {\"polluted\": \"yes\"}}'))",
      "_.defaultsDeep({}, {constructor: {prototype: {polluted: 'yes'}}})",
      "moment('2024-03-01').format(['YYYY-MM-DD'])",
      "moment('2024-03-01').format(true)",
      "moment('2024-03-01').format(1)",
      "moment('2024-03-01').format('__defineSetter__')",
      "moment.locale('fr')",
      "moment.defineLocale('xx', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')}); moment.locale()",
      "moment.fn.format = () => 'changed'; 1",
      "_.mixin({get: () => 'changed'}); 1",
      "_.templateSettings.interpolate = /a/g; 1",
      "_.uniqueId(); _.uniqueId()",
      "Object.prototype.polluted = 'yes'; delete Object.prototype.toString; 1",
      "/(unshift)/.exec('shift unshift'); 1",
  };
  auto engine = MakeEngine();
  auto reference = MakeEngine();
  std::vector<std::string> want;
  for (const std::string& probe : kProbes) want.push_back(Outcome(reference->OneProgramForTest(probe)));
  ASSERT_EQ(want[0], "value: \"no\"");
  for (int round = 0; round < 2; ++round) {
    for (const std::string& attack : attacks) {
      EXPECT_EQ(Outcome(engine->Eval(attack)), Outcome(reference->OneProgramForTest(attack))) << attack;
      for (size_t i = 0; i < kProbes.size(); ++i) {
        EXPECT_EQ(Outcome(engine->Eval(kProbes[i])), want[i]) << kProbes[i] << " after " << attack;
      }
    }
  }
}

// The forms in which the one program differs from a script run after the libraries.
TEST(IsolationTest, TheProgramIsTheOneProgram) {
  struct Case {
    std::string source;
    std::string want;  // what the one program gives, checked here too
  };
  const Case cases[] = {
      {"function moment() { return 1; } moment.version", "value: \"2.29.1\""},
      {"function _() { return 1; } typeof _.VERSION", "value: \"string\""},
      {"function require() { return 1; } require('x')", "value: 1"},
      {"let Object = 1; Object", "error: ReferenceError: Cannot access 'Object' before initialization at moment.js"},
      {"const Array = 1; Array", "error: ReferenceError: Cannot access 'Array' before initialization at moment.js"},
      {"RegExp.lastMatch", "value: \"unshift\""},
      {"[RegExp.lastMatch, RegExp['$_'].length > 0]", "value: [\"unshift\",true]"},
      {"Object.keys(this).join()", "value: \"require,moment,_\""},
      {"var x = 1; Object.keys(this).join()", "value: \"require,x,moment,_\""},
      {"function f() {} Object.keys(this).join()", "value: \"require,f,moment,_\""},
      {"", "value: null"},
      {"var x = 1", "value: null"},
      {"if (false) 1", "value: null"},
      {"let y = 2", "value: null"},
  };
  auto engine = MakeEngine();
  auto untiered = testing::MakeReferenceEngine();
  for (const Case& c : cases) {
    const std::string one = Outcome(engine->OneProgramForTest(c.source));
    EXPECT_EQ(one.substr(0, c.want.size()), c.want) << c.source;
    EXPECT_EQ(Outcome(engine->Eval(c.source)), one) << c.source;
    EXPECT_EQ(Outcome(untiered->Eval(c.source)), one) << c.source;
  }
  // A hoisted `Function` breaks Lodash while it loads: the string fails and its text stays.
  const std::string broken = "function Function() { return 1 } 1";
  const std::string one = Outcome(engine->OneProgramForTest(broken));
  EXPECT_EQ(one.rfind("error: ", 0), 0u) << one;
  EXPECT_EQ(Outcome(engine->Eval(broken)), one);
}

}  // namespace
}  // namespace rowlark::service::flow::js

// Settings strings for the evaluation tiers: what settings hold (words, Chinese time phrases, ids,
// numbers, dates, arithmetic, quoted texts, library calls, objects) and programs that try to tell
// the tiers apart. The order matters: some strings set globals that later ones read. Nothing here
// depends on the clock. Read-only; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace rowlark::service::flow::js::testing {

// Builds the list from four blocks of literals and returns it by value, so a caller may reorder or
// extend its copy. Words, numbers and dates are each crossed with a few templates, which put the
// same text in the places where JavaScript reads it differently: bare, quoted, as an operand,
// inside an array or a call. The last block is appended verbatim. Nothing is evaluated here and no
// expected result is stored, so a caller needs another source for what each string should give.
inline std::vector<std::string> SettingsCorpus() {
  std::vector<std::string> out;
  // Bare, these parse as code. A hyphen is a minus, so dev-01-a reads the name dev first, while
  // 前3天 is one identifier because digits may follow its first character. The last three,
  // undefined, NaN and Infinity, are names that do resolve, unlike newest.
  const char* words[] = {"newest", "oldest", "today", "pump", "ws-custom", "dev-01-a", "order_no",
                         "今天", "昨天", "本周", "上月", "前3天", "最近7天", "状态正常", "设备-01",
                         "a1b2", "$price", "undefined", "NaN", "Infinity"};
  // Six strings per word, kept next to each other, so a mismatch in one form can be compared with
  // its neighbours.
  for (const char* w : words) {
    out.push_back(w);
    out.push_back(std::string("'") + w + "'");
    out.push_back(std::string("\"") + w + "\"");
    // Joins text and number: 'newest' + 1 gives newest1, not a sum.
    out.push_back(std::string("'") + w + "' + 1");
    // typeof does not throw on an unknown name, so typeof newest gives "undefined". It binds
    // tighter than minus, though: typeof dev-01-a is (typeof dev) - 01 - a and still fails on
    // reading a.
    out.push_back(std::string("typeof ") + w);
    // Two identifiers in a row do not parse, so this form fails before anything runs.
    out.push_back(std::string("Unit ") + w);
  }
  // Literal forms and edges of number parsing. In sloppy mode 017 is octal 15, while 08 falls back
  // to decimal 8. The literal 9007199254740993 is 2**53 + 1, which no double holds, so it reads as
  // 9007199254740992.
  const char* numbers[] = {"0", "5", "-7", "123", "1.5", ".5", "5.", "1e21", "1e-7", "0x1F", "0b101",
                           "0o17", "017", "08", "1_000", "-0", "2**53 + 1", "1/0", "-1/0", "0/0",
                           "9007199254740993", "0.1 + 0.2", "10 % 3", "7 / 2", "-(3)"};
  for (const char* n : numbers) {
    out.push_back(n);
    // The text is joined without parentheses, so precedence decides: 0.1 + 0.2 * 2 doubles only
    // the second term and gives 0.5.
    out.push_back(std::string(n) + " * 2");
    // Moves the number one level down, so results such as 1/0 and 0/0 also have to be converted as
    // array elements.
    out.push_back(std::string("[") + n + "]");
  }
  // Unquoted dates are arithmetic or errors: 2021-12-31 is 1978, 2021/12/31 is two divisions, and
  // the forms with a colon do not parse. Only the quoted ones give the date text back.
  const char* dates[] = {"2021-12-31", "2021/12/31", "2021-12-31 10:00:00", "12:30", "'2021-12-31'",
                         "'2021-12-31 10:00:00'", "20211231"};
  for (const char* d : dates) {
    out.push_back(d);
    // For the entries that carry their own quotes this yields moment(''2021-12-31'').isValid(), an
    // empty string followed by a number, which is a syntax error. The other entries become proper
    // calls.
    out.push_back(std::string("moment('") + d + "').isValid()");
  }
  const char* more[] = {
      // Part examples and plain expressions.
      "", " ", "\n", ";", "1+2", "5+1", "true", "false", "null", "Unit pump", "pump-5", "1 +",
      "'a' + 'b'", "\"x\" + 1 + 2", "1 < 2 ? 'a' : 'b'", "null ?? 3", "0 || 'x'", "1 && 0",
      "!0", "~5", "typeof x", "typeof 'a'", "void 0", "1, 2, 3", "(1)", "((2 + 3) * 4)", "-'3'",
      "+'4'", "'3' * '4'", "1 == '1'", "1 === '1'", "null == undefined", "'b' > 'a'", "1 << 3",
      "-16 >> 2", "-16 >>> 28", "5 & 3 | 8 ^ 1", "'abc'.length", "'abc'[1]", "[1, 2][0]",
      "[1, 2].length", "Math.PI", "Math.max", "Number.MAX_SAFE_INTEGER + 2", "JSON", "Date",
      "Object.prototype", "'length' in []", "[] instanceof Array", "Array.prototype.length",
      "'a'\n'b'", "x: 1", "Math.PI\n[0]", "RegExp.$1", "RegExp.input", "RegExp.lastMatch",
      "'\\u4e2d\\u6587'", "'\\x41'", "'a\\\nb'", "'中文' + 1", "\"引号'内\"", "'say \"hi\"'",
      "1 // trailing comment", "/* leading */ 2", "2 /* inner */ + 3",
      // Library calls, arrow functions, objects.
      "moment('2021-12-31', 'YYYY-MM-DD').add(1, 'days').format('YYYY-MM-DD')",
      "moment('2021-12-31 10:00:00').subtract(3, 'hours').format('YYYY-MM-DD HH:mm:ss')",
      "moment.utc('2021-01-01T08:00:00Z')", "moment('2021-06-15').startOf('month').valueOf()",
      "moment('2021-06-15').day()", "moment.duration(90, 'minutes').asHours()", "typeof moment",
      "moment.version", "moment('not a date').isValid()", "moment('2021-02-30').format()",
      "_.sum([1, 2, 3])", "_.map([{n: 1}, {n: 2}], 'n')", "_.chunk(['a', 'b', 'c'], 2)",
      "_.get({a: {b: [5]}}, 'a.b[0]')", "_.uniq([1, 1, 2])", "_.template('<%= x %>')({x: 4})",
      "_.VERSION", "typeof _", "_.isEqual({a: 1}, {a: 1})", "_.sum([moment('2021-01-02').date(), 1])",
      "[3, 1, 2].map(x => x * 2).sort((a, b) => a - b)", "[1, 2, 3].filter(x => x > 1)",
      "[1, 2, 3].reduce((a, b) => a + b, 0)", "(x => x + 1)(1)", "(function () { return 7 })()",
      "({a: 1, b: 'x'})", "({a: 1}).a", "({b: [true], a: {c: 1.5}})", "[1, 'x', null, undefined]",
      "({a: undefined})", "({a: undefined, b: [undefined, 1]})", "[{c: undefined}]",
      "new Date(0)", "new Date(0).getTime()", "String(123)", "Number('12')", "parseInt('08')",
      "JSON.stringify({a: 1})", "JSON.parse('{\"a\": [1]}')", "Object.keys({b: 1, a: 2})",
      "'a-b-c'.split('-')", "'abc'.toUpperCase()", "[1, [2, [3]]].flat(2)", "Array.from('ab')",
      "10n", "-(2n ** 53n)", "2n ** 64n", "2n ** 64n + 1n", "[2n ** 64n]", "({a: 3n})",
      "({a: 2n ** 70n + 1n})", "Symbol('s')", "(function () {})", "Promise.resolve(1)",
      "if (true) { 7 }", "var v = 5; v", "let l = 1; l + 1", "const c = 2; c * 3",
      "'use strict'; undeclared = 4; undeclared", "typeof require", "require('x')",
      "throw 1", "throw new Error('boom')", "throw {toString() { return 'custom' }}", "null.x",
      "undefined.y", "x.y.z", "{", "a b", "1 +* 2", "。", "let let = 1", "'unterminated",
      "a = {}; a.self = a; a", "[1, 2].map(x => { throw new TypeError('in map ' + x) })",
      // Values with code in them.
      "({valueOf() { return 5 }}) + 1", "({toString() { return 'str' }}) + ''",
      "({toJSON() { return 'json' }})", "({get a() { return 1 }}).a", "({get a() { return 2 }})",
      "[{valueOf: () => 3}] * 2",
      // Strings that set globals, followed by strings that read them.
      "leak = 1", "leak", "typeof leak", "var declared = 2", "declared",
      "globalThis.viaGlobal = 3", "typeof viaGlobal", "this.viaThis = 4", "viaThis",
      "Object.prototype.polluted = 5; 1", "({}).polluted", "polluted", "[].polluted",
      "Array.prototype.extra = 6; 1", "[].extra", "Math.extra = 7; 1", "Math.extra",
      "Math.PI = 3", "Math.PI", "moment.extra = 8; 1", "moment.extra", "_.extra = 9; 1", "_.extra",
      "Object.defineProperty(Object.prototype, 'got', {get() { globalThis.sideEffect = 1; return 7 }}); 1",
      "Math.got", "typeof sideEffect", "String.prototype.toString = () => 'hijacked'; 1", "'x' + ''",
      "JSON.stringify = () => 'fake'; ({a: 1})", "({a: 1})",
      "'abc'.replace(/(b)/, 'x'); RegExp.$1", "RegExp.$1", "RegExp.lastMatch",
      "Error.stackTraceLimit = 0; 1", "Error.stackTraceLimit",
      // Comments and regular expressions hiding code.
      "1 /* ( */", "1 // (\n+ 2", "/*moment*/ 1", "//_\n1", "1 /*\n*/ + 2", "1 <!-- moment()",
      "1\n--> moment()", "x = 1\n--> 2\nx", "/(/.source", "/a/.test('a')", "typeof /x/",
      "'/*' + 1", "1 / 2 / 3", "[/*]*/1]", "/moment/.source", "/_/.source.length",
      "1 / /x/.source.length", "'a'.replace(/a/, String)", "`template`", "`${1 + 1}`",
      "String.raw`a${2}`", "/[/]/.test('/')",
      // Ways to the global object or to code.
      "this", "this.moment === moment", "typeof this._", "globalThis._ === _", "typeof globalThis.moment",
      "Object.keys(globalThis).includes('moment')", "eval('typeof moment')", "(0, eval)('typeof _')",
      "eval('1 + 1')", "Function('return typeof moment')()", "new Function('return 2')()",
      "[].constructor.constructor('return typeof _')()", "''.constructor", "(() => 1).constructor",
      "Object.getPrototypeOf(() => 1)['constr' + 'uctor']('return typeof mo' + 'ment')()",
      "Object.getPrototypeOf(() => 1)['constr' + 'uctor']('return 1 + 1')()",
      "Reflect.ownKeys(globalThis).length > 100",
      "(function () { return typeof this.moment })()", "(function () { 'use strict'; return this })()",
      "Error.prepareStackTrace = (e, s) => typeof s[0].getThis().moment; new Error().stack",
      "Error['prepare' + 'StackTrace'] = (e, s) => typeof s[0]['get' + 'This']()['mo' + 'ment']; new Error().stack",
      "Error['prepare' + 'StackTrace'] = (e, s) => s.length; try { null.x } catch (e) { e.stack }",
      "new Error('m').stack.split('\\n')[0]", "try { null.x } catch (e) { e.stack.split('\\n')[0] }",
      "Error.captureStackTrace({})", "(() => { const o = {}; Error.captureStackTrace(o); return typeof o.stack })()",
      "with (Math) { PI }", "import('x')", "typeof module", "module = {exports: {}}; moment.locale('fr')",
      "\\u006doment('2021-01-01').year()", "mom\\u0065nt.version", "\\u005f.sum([1, 2])",
      "\\u0074his === globalThis", "typeof \\u0065val", "var \\u{61}b = 1; ab",
      "(0, _.mixin)({}) === this", "typeof (0, _.prototype.chain)().value",
      "Object.getOwnPropertyNames(globalThis).filter(k => k === 'moment' || k === '_').length",
      "(() => { try { return typeof eval } catch (e) { return 'caught' } })()",
      "setTimeout", "typeof console", "console.log('x')",
  };
  // Appends in array order, which keeps each setter in front of its readers.
  for (const char* m : more) out.push_back(m);
  return out;
}

}  // namespace rowlark::service::flow::js::testing

// The embedded ECMAScript engine that evaluates task settings strings. Each string's program is
// the Moment.js text, ";" and a line break, the Lodash text, ";" and a line break, and the string,
// as ONE script in a new context whose global `require` was defined first. Built on V8: a startup
// snapshot holds a context in which the two library texts ran (after a stand-in `require`), and a
// string runs as a second script in a new context made from it; a string that declares anything
// at its top level (which the one script would hoist above the libraries) runs as the literal one
// script in a new context without the snapshot instead.
//
// Nothing one string does is seen by another (see Engine::Eval for the only places that outlive
// an evaluation, and why they cannot carry a string's effects).
//
// Thread-safety: Eval may be called from any number of threads at once. Each calling thread gets an
// isolate of its own, made on its first call and reused; it is released when the thread ends or the
// Engine is destroyed. Close or destroy an Engine only when no thread is inside Eval.
// Threads: one watchdog thread per Engine, started by Create, stopped and joined by Close (or the
// destructor).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow::js {

struct Options {
  // Longest run of one evaluation; past it the evaluation is ended and fails. A pure expression
  // whose value turns out to be an object runs again in a new context with this much again.
  std::chrono::milliseconds timeout{2000};
  // Heap of one thread's isolate; an evaluation that outgrows it is ended and fails, and the
  // isolate is replaced (one allocation past the limit may take up to about 1 GB more until the
  // run ends). ArrayBuffers of one evaluation may hold as much again outside the heap.
  std::size_t heapLimitMb = 256;
  // The only folder `require` loads from (and from below it). Empty: every `require` fails.
  std::string moduleDir;
  // false: every string runs in a new context (no long-lived context, no remembered outcomes, no
  // Moment.js chains computed natively): the plain form, for when a result is in doubt.
  bool tiers = true;

  // The settings record, with 0 and "" meaning the defaults above.
  static Options From(const config::Script& settings);
};

class Engine {
 public:
  // Starts V8 on first use in the process and builds the snapshot (tens of milliseconds).
  [[nodiscard]] static Result<std::shared_ptr<Engine>> Create(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the program of `source` (see above) and returns its completion value: undefined and
  // null give null, booleans, numbers and strings give themselves (NaN and the infinities give
  // null; a BigInt a number when it converts without loss, else a failure), and any object gives
  // what JSON.stringify makes of it, read back, with members that are undefined kept as null (so
  // arrays give lists, plain objects maps, dates and moments their ISO text; functions give null).
  // A syntax error, an exception, the time limit or the heap limit fail with the engine's message
  // (positions counted within `source`). A run still going when `ctx` ends (its deadline, or a
  // cancel) is ended within about 10 ms and fails with the context's error.
  // `route`, when given, receives a short text telling how the result was reached (for people;
  // the result does not depend on it).
  // With tiers (Options::tiers), three things outlive an evaluation, none of which a string can
  // change: a long-lived context per thread that serves only programs that can neither call nor
  // write anything (IsPure); a table per thread of outcomes of new-context runs that read neither
  // clock nor random numbers, keyed by the zone and the text; and the native computation of common
  // Moment.js chains, which runs no JavaScript.
  [[nodiscard]] Result<json::Value> Eval(std::string_view source, std::string_view* route = nullptr,
                                         const Context* ctx = nullptr);

  // For tests: the literal one program in a new context without the snapshot, whatever `source`.
  [[nodiscard]] Result<json::Value> OneProgramForTest(std::string_view source);

  // For tests: whether the engine answers the common Moment.js chains itself; false before the
  // first evaluation.
  bool AnswersMomentCallsForTest() const;

  // Builds the calling thread's isolate and its long-lived context now, and runs a few library
  // calls in a new context that is then dropped, so that the thread's first evaluations pay neither
  // for the isolate nor for compiling the libraries' functions. Counts in no metric.
  [[nodiscard]] Status Warm();

  const Options& options() const;

  // Stops and joins the watchdog; every later evaluation fails. The isolates go with the Engine.
  void Close();

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<json::Value> Run(std::string_view source, std::string_view* route, bool one_program,
                          const Context* ctx);
  std::shared_ptr<Impl> impl_;
};

// The engine of the service, built at start from its settings; the cleanup closes it.
[[nodiscard]] Result<Component<std::shared_ptr<Engine>>> NewEngine(const config::Script& settings);

}  // namespace rowlark::service::flow::js

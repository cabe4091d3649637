// The embedded ECMAScript engine that evaluates task settings strings, with Moment.js (`moment`)
// and Lodash (`_`) loaded. Built on V8: a startup snapshot holding both libraries is made once per
// Engine. Every result is that of a new context with both libraries, but the work is tiered (see
// Tier): nothing an evaluation does survives it.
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
#include <optional>
#include <string>
#include <string_view>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow::js {

struct Options {
  // Longest run of one evaluation; past it the evaluation is ended and fails. A run in a lean
  // context that has to give way to a full one leaves the full run this much again (see Tier).
  std::chrono::milliseconds timeout{2000};
  // Heap of one thread's isolate; an evaluation that outgrows it is ended and fails, and the
  // isolate is replaced (one allocation past the limit may take up to about 1 GB more until the
  // run ends). ArrayBuffers of one evaluation may hold as much again outside the heap. A run again
  // in a full context starts after the first run's objects are released.
  std::size_t heapLimitMb = 256;
  // The only folder `require` loads from (and from below it). Empty: every `require` fails.
  std::string moduleDir;
  // false: every evaluation gets a new context with both libraries, the result the tiers must give.
  bool tiers = true;

  // The settings record, with 0 and "" meaning the defaults above.
  static Options From(const config::Script& settings);
};

// Where an evaluation ran. The result does not depend on it: a run in the shared or a lean context
// that observes what sets it apart from a new full context (a global it lacks, by any route; code
// from a string; a stack trace) is ended and the string runs again in a new full context.
// A call of a listed Moment.js or Lodash function on literals runs in a second long-lived context
// of the thread, which holds both libraries; it is told as the new context it stands for (kMoment
// when it names only `moment`, else kFull). Outcomes of pure programs and syntax errors are
// remembered per thread by text and told with their tier. Where the local zone's offset is fixed
// over their dates, the common Moment.js chains on literals (see MomentCallNative) are answered
// without running them, and told as the library calls they are.
enum class Tier {
  kNotCompiled,  // a syntax error, found without making a context
  kShared,       // a pure expression (primitive value or error), in the thread's long-lived context
  kBare,         // a new context without the libraries
  kMoment,       // a new context with Moment.js only
  kFull,         // a new context with both libraries
};
std::string_view TierName(Tier tier);

class Engine {
 public:
  // Starts V8 on first use in the process and builds the snapshot (tens of milliseconds).
  [[nodiscard]] static Result<std::shared_ptr<Engine>> Create(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs `source` as a script after the libraries and returns its completion value: undefined and
  // null give null, booleans, numbers and strings give themselves (NaN and the infinities give
  // null; a BigInt a number when it converts without loss, else a failure), and any object gives
  // what JSON.stringify makes of it, read back, with members that are undefined kept as null (so
  // arrays give lists, plain objects maps, dates and moments their ISO text; functions give null).
  // A syntax error, an exception, the time limit or the heap limit fail with the engine's message.
  // `tier`, when given, receives where the evaluation ran. A run still going when `ctx` ends (its
  // deadline, or a cancel) is ended within about 10 ms and fails with the context's error.
  [[nodiscard]] Result<json::Value> Eval(std::string_view source, Tier* tier = nullptr,
                                         const Context* ctx = nullptr);

  // For tests: runs `source` where `tier` says, without choosing; kShared runs it in the calling
  // thread's long-lived context, which it may change. kNotCompiled is not a place to run.
  [[nodiscard]] Result<json::Value> EvalInForTest(std::string_view source, Tier tier);

  // For tests: whether the engine answers the common Moment.js chains itself (it knows V8's local
  // zone); false before the first evaluation.
  bool AnswersMomentCallsForTest() const;

  // Builds the calling thread's isolate and its long-lived contexts now, and runs a few library
  // calls on literals in the library context, so that the thread's first evaluations pay neither
  // for the contexts nor for compiling the libraries' functions. Those calls leave the library
  // context as any job's call on literals leaves it, and count in no metric.
  [[nodiscard]] Status Warm();

  const Options& options() const;

  // Stops and joins the watchdog; every later evaluation fails. The isolates go with the Engine.
  void Close();

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<json::Value> Run(std::string_view source, Tier* tier, std::optional<Tier> forced,
                          const Context* ctx);
  std::shared_ptr<Impl> impl_;
};

// The engine of the service, built at start from its settings; the cleanup closes it.
[[nodiscard]] Result<Component<std::shared_ptr<Engine>>> NewEngine(const config::Script& settings);

}  // namespace rowlark::service::flow::js

// Context: deadline, cancellation and named values for operations that do input or output.
// A Context is a cheap, immutable handle; derived contexts share their parent's state, so
// cancelling a parent cancels every context derived from it. Thread-safe.
//
// Whoever waits for something and must give up when a context ends registers with it instead of
// looking at it now and then:
//   Context::OnDone wake(ctx, [&] { ... });   // runs once when ctx is cancelled or times out
// or waits on a condition variable through WaitUntilDone below.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "service/errors/error.h"
#include "service/util/mutex.h"

namespace rowlark::service {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  class CancelScope;
  class OnDone;

  // The root of every context tree: no deadline, never cancelled, no values.
  static Context Background();

  // A child that is cancelled when the returned scope is cancelled or left, or when the parent is
  // done.
  [[nodiscard]] std::pair<Context, CancelScope> WithCancel() const;
  // A child whose deadline is the earlier of `deadline` and the parent's.
  [[nodiscard]] std::pair<Context, CancelScope> WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] std::pair<Context, CancelScope> WithTimeout(Clock::duration timeout) const;
  // A child carrying one named value; lookups walk towards the root.
  [[nodiscard]] Context WithValue(std::string key, std::any value) const;

  // The value under `key`, or nullptr. `ValueAs<T>` also returns nullptr for a value of another type.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: "context canceled" or "context deadline exceeded"; empty otherwise.
  std::optional<Error> Err() const;
  // The error of a caller that gives up because of this context: Err(), or, when the context is not
  // quite done yet (a caller that rounded the time left down to nothing), "context deadline
  // exceeded" for a context with a deadline and "context canceled" for one without.
  Error Cause() const;
  // Time left before the deadline (nullopt without one; zero when past it).
  std::optional<Clock::duration> Remaining() const;
  // Sleeps for `d` or until the context is done; returns false when it ended early because done.
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context when cancelled, called or left. Move-only; a moved-from scope cancels nothing.
class Context::CancelScope {
 public:
  CancelScope() = default;
  ~CancelScope() { Cancel(); }
  CancelScope(CancelScope&& other) noexcept : state_(std::exchange(other.state_, {})) {}
  CancelScope& operator=(CancelScope&& other) noexcept {
    if (this != &other) {
      Cancel();
      state_ = std::exchange(other.state_, {});
    }
    return *this;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void Cancel() const;
  void operator()() const { Cancel(); }
  // The canceller alone, for an owner that keeps the context beyond this scope (a table of running
  // jobs, a member); the scope cancels nothing any more.
  [[nodiscard]] std::function<void()> Release();

 private:
  friend class Context;
  explicit CancelScope(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;
};

// Runs `callback` exactly once when the context is cancelled or its deadline passes: at once, on
// the constructing thread, when the context is already done; otherwise on the thread that cancels
// it (or the deadline timer's). The destructor removes a callback that has not run; one running on
// another thread is waited for, so whatever the callback uses may go right after the guard (a
// guard destroyed inside its own callback does not wait). A callback must not throw, and must not
// wait for a lock that is held where its guard is destroyed. A context that never ends (the
// background and its values) never runs it.
class Context::OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> callback);
  ~OnDone();
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  friend struct Context::State;
  std::function<void()> callback_;
  std::shared_ptr<State> owner_;  // the state it is registered with; null when it never was
  // Guarded by owner_->mu.
  std::list<OnDone*>::iterator at_;
  bool registered_ = false;
};

// Waits on `cv` until `ready()` holds or `ctx` is done, and returns ready(). `lock` holds the mutex
// that guards what `ready` reads (annotate it: [&]() REQUIRES(mu_) { ... }).
template <typename Pred>
bool WaitUntilDone(const Context& ctx, CondVar& cv, MutexLock& lock, Pred ready) {
  std::stop_source stop;
  Context::OnDone wake(ctx, [&stop] { stop.request_stop(); });
  return cv.Wait(lock, stop.get_token(), std::move(ready));
}
// As above, also giving up at `until`.
template <typename Pred>
bool WaitUntilDone(const Context& ctx, CondVar& cv, MutexLock& lock, Context::Clock::time_point until,
                   Pred ready) {
  std::stop_source stop;
  Context::OnDone wake(ctx, [&stop] { stop.request_stop(); });
  return cv.WaitUntil(lock, stop.get_token(), until, std::move(ready));
}

}  // namespace rowlark::service

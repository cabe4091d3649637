// Context: deadline, cancellation and named values for operations that do input or output.
// A Context is a cheap, immutable handle; derived contexts share their parent's state, so
// cancelling a parent cancels every context derived from it. Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace rowlark::service {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root of every context tree: no deadline, never cancelled, no values.
  static Context Background();

  // A child that is cancelled when the returned canceller runs or when the parent is done.
  [[nodiscard]] std::pair<Context, std::function<void()>> WithCancel() const;
  // A child whose deadline is the earlier of `deadline` and the parent's.
  [[nodiscard]] std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const;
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
  // Time left before the deadline (nullopt without one; zero when past it).
  std::optional<Clock::duration> Remaining() const;
  // Sleeps for `d` or until the context is done; returns false when it ended early because done.
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rowlark::service

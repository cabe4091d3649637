#include "service/context/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace rowlark::service {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain
  std::string key;
  std::any value;
  bool has_value = false;

  // Cancellation: only contexts made by WithCancel/WithDeadline own a flag; others share the parent's.
  std::atomic<bool> cancelled{false};
  bool cancellable = false;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<State>> children;  // cancellable descendants to wake

  bool IsCancelled() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable && s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

  void Cancel() {
    std::vector<std::shared_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mu);
      if (cancelled.exchange(true)) return;
      for (auto& w : children) {
        if (auto c = w.lock()) to_cancel.push_back(std::move(c));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& c : to_cancel) c->Cancel();
    // A cancelled child needs no waking any more: drop it from its owner's list, so a long-lived
    // parent does not collect one entry per job.
    if (State* owner = parent ? parent->CancelOwner() : nullptr) {
      std::lock_guard lock(owner->mu);
      std::erase_if(owner->children, [this](const std::weak_ptr<State>& w) {
        auto c = w.lock();
        return !c || c.get() == this;
      });
    }
  }

  // Registers a child, first dropping the entries of children that are gone.
  void AddChild(const std::shared_ptr<State>& child) {
    if (children.size() >= 16 && (children.size() & (children.size() - 1)) == 0) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    }
    children.push_back(child);
  }

  // The nearest cancellable ancestor-or-self, used to register children and to wait.
  State* CancelOwner() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  child->cancellable = true;
  if (State* owner = state_->CancelOwner()) {
    std::lock_guard lock(owner->mu);
    if (owner->cancelled.load()) {
      child->cancelled = true;
    } else {
      owner->AddChild(child);
    }
  }
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  return Context(child);
}

const std::any* Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (state_->IsCancelled()) return Error("context canceled", errors::Code::kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", errors::Code::kTimeout);
  }
  return std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool early = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    early = true;
  }
  State* owner = state_->CancelOwner();
  if (owner == nullptr) {
    std::this_thread::sleep_until(until);
    return !early;
  }
  std::unique_lock lock(owner->mu);
  bool cancelled = owner->cv.wait_until(lock, until, [&] { return state_->IsCancelled(); });
  return !cancelled && !early;
}

}  // namespace rowlark::service

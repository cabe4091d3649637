#include "service/context/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace rowlark::service {

namespace {

// Fires the deadlines of contexts that have callbacks registered: one thread for the process,
// started with the first such deadline and joined when the program ends.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  // Whether Get() may still be used: not once the timer is gone at the program's end (a state kept
  // by another static may be destroyed after it).
  static bool Available() { return !gone_.load(std::memory_order_acquire); }

  Key Add(Context::Clock::time_point at, std::weak_ptr<Context::State> state) EXCLUDES(mu_) {
    bool earliest;
    Key key;
    {
      MutexLock lock(mu_);
      key = Key(at, next_++);
      entries_.emplace(key, std::move(state));
      earliest = entries_.begin()->first == key;
    }
    if (earliest) wake_.NotifyOne();
    return key;
  }

  void Remove(const Key& key) EXCLUDES(mu_) {
    std::weak_ptr<Context::State> gone;  // released outside the lock
    MutexLock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      gone = std::move(it->second);
      entries_.erase(it);
    }
    lock.unlock();
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) {}
  ~DeadlineTimer() {
    gone_.store(true, std::memory_order_release);
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    thread_.join();
  }

  void Run() EXCLUDES(mu_);

  static inline std::atomic<bool> gone_{false};
  Mutex mu_;
  CondVar wake_;
  std::map<Key, std::weak_ptr<Context::State>> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain
  std::string key;
  std::any value;
  bool has_value = false;

  // Cancellation: only contexts made by WithCancel/WithDeadline own a flag; others share the parent's.
  std::atomic<bool> cancelled{false};
  bool cancellable = false;
  Mutex mu;
  CondVar cv;                                                 // SleepFor
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);  // cancellable descendants to wake

  // The OnDone callbacks of this context and of its value-only descendants. `ended` is set once,
  // when the context is cancelled or its deadline timer fires; the callbacks then run one by one on
  // that thread, `running` naming the one under way.
  std::list<OnDone*> callbacks GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  OnDone* running GUARDED_BY(mu) = nullptr;
  std::thread::id ending_thread GUARDED_BY(mu);
  CondVar ran;  // `running` has returned
  std::optional<DeadlineTimer::Key> timer GUARDED_BY(mu);

  ~State() NO_THREAD_SAFETY_ANALYSIS {
    if (timer && DeadlineTimer::Available()) DeadlineTimer::Get().Remove(*timer);
  }

  bool IsCancelled() const {
    for (const State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable && s->cancelled.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

  void Cancel() EXCLUDES(mu) {
    std::vector<std::shared_ptr<State>> to_cancel;
    {
      MutexLock lock(mu);
      if (cancelled.exchange(true)) return;
      for (auto& w : children) {
        if (auto c = w.lock()) to_cancel.push_back(std::move(c));
      }
      children.clear();
    }
    cv.NotifyAll();
    End();
    for (auto& c : to_cancel) c->Cancel();
    // A cancelled child needs no waking any more: drop it from its owner's list, so a long-lived
    // parent does not collect one entry per job.
    if (State* owner = parent ? parent->CancelOwner() : nullptr) {
      MutexLock lock(owner->mu);
      std::erase_if(owner->children, [this](const std::weak_ptr<State>& w) {
        auto c = w.lock();
        return !c || c.get() == this;
      });
    }
  }

  // Runs the registered callbacks, once: on cancellation, or when the deadline timer fires.
  void End() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (ended) return;
    ended = true;
    ending_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      OnDone* next = callbacks.front();
      callbacks.pop_front();
      next->registered_ = false;
      running = next;
      lock.unlock();
      next->callback_();  // `next` may be gone once this returns (destroyed by its own callback)
      lock.lock();
      running = nullptr;
      ran.NotifyAll();
    }
    std::optional<DeadlineTimer::Key> entry = std::exchange(timer, std::nullopt);
    lock.unlock();
    if (entry && DeadlineTimer::Available()) DeadlineTimer::Get().Remove(*entry);
  }

  // Registers a child, first dropping the entries of children that are gone.
  void AddChild(const std::shared_ptr<State>& child) REQUIRES(mu) {
    if (children.size() >= 16 && (children.size() & (children.size() - 1)) == 0) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    }
    children.push_back(child);
  }

  // The nearest cancellable ancestor-or-self, used to register children and callbacks, and to wait.
  State* CancelOwner() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }
  static std::shared_ptr<State> CancelOwner(const std::shared_ptr<State>& from) {
    for (const std::shared_ptr<State>* s = &from; *s; s = &(*s)->parent) {
      if ((*s)->cancellable) return *s;
    }
    return nullptr;
  }
};

void DeadlineTimer::Run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.Wait(lock);
      continue;
    }
    auto first = entries_.begin();
    if (Context::Clock::now() < first->first.first) {
      (void)wake_.WaitUntil(lock, first->first.first);
      continue;
    }
    std::weak_ptr<Context::State> due = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    if (auto state = due.lock()) state->End();  // and released here, outside the lock
    lock.lock();
  }
}

Context::OnDone::OnDone(const Context& ctx, std::function<void()> callback)
    : callback_(std::move(callback)) {
  if (!ctx.Done()) {
    std::shared_ptr<State> owner = State::CancelOwner(ctx.state_);
    if (owner == nullptr) return;  // never ends
    MutexLock lock(owner->mu);
    if (!owner->ended) {
      at_ = owner->callbacks.insert(owner->callbacks.end(), this);
      registered_ = true;
      if (owner->deadline && !owner->timer) {
        // Only contexts that have callbacks get a timer entry; it goes when the context ends or
        // is destroyed.
        owner->timer = DeadlineTimer::Get().Add(*owner->deadline, owner);
      }
      owner_ = std::move(owner);
      return;
    }
  }
  callback_();
}

Context::OnDone::~OnDone() {
  if (owner_ == nullptr) return;
  MutexLock lock(owner_->mu);
  if (registered_) {
    owner_->callbacks.erase(at_);
    return;
  }
  if (owner_->ending_thread != std::this_thread::get_id()) {
    owner_->ran.Wait(lock, [this]() REQUIRES(owner_->mu) { return owner_->running != this; });
  }
}

void Context::CancelScope::Cancel() const {
  if (auto s = state_.lock()) s->Cancel();
}

std::function<void()> Context::CancelScope::Release() {
  return [weak = std::exchange(state_, {})] {
    if (auto s = weak.lock()) s->Cancel();
  };
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelScope> Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  child->cancellable = true;
  if (State* owner = state_->CancelOwner()) {
    MutexLock lock(owner->mu);
    if (owner->cancelled.load()) {
      child->cancelled = true;
      MutexLock child_lock(child->mu);
      child->ended = true;
    } else {
      owner->AddChild(child);
    }
  }
  std::weak_ptr<State> weak = child;
  return {Context(std::move(child)), CancelScope(std::move(weak))};
}

std::pair<Context, Context::CancelScope> Context::WithDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = WithCancel();
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  return {ctx, std::move(cancel)};
}

std::pair<Context, Context::CancelScope> Context::WithTimeout(Clock::duration timeout) const {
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

Error Context::Cause() const {
  if (auto err = Err()) return *err;
  if (state_->deadline) return Error("context deadline exceeded", errors::Code::kTimeout);
  return Error("context canceled", errors::Code::kCanceled);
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
  MutexLock lock(owner->mu);
  bool cancelled = owner->cv.WaitUntil(lock, until, [&] { return state_->IsCancelled(); });
  return !cancelled && !early;
}

}  // namespace rowlark::service

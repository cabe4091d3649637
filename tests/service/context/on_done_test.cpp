/*
 * Checks when callbacks registered with Context::OnDone run, on which thread, how often, and what
 * destroying the guard promises. Registration lasts as long as the guard; the context's end, by
 * cancel or deadline, triggers the callback. Later tests cover the scope object that cancels on
 * destruction, the error reported for a caller that gave up, and waiting on a condition variable
 * until a context ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "service/context/context.h"

namespace rowlark::service {
namespace {

using namespace std::chrono_literals;

TEST(OnDone, AContextAlreadyDoneRunsTheCallbackAtOnceOnTheRegisteringThread) {
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto child = parent.WithValue("k", 1);
  cancel_parent();
  auto [expired, keep] = Context::Background().WithDeadline(Context::Clock::now() - 1ms);
  // The three contexts ended in different ways: by their own cancel, through the parent of a value
  // child, and by a deadline already past at creation.
  for (const Context* ctx : {&cancelled, &child, &expired}) {
    std::thread::id ranOn;
    int runs = 0;
    {
      Context::OnDone guard(*ctx, [&] {
        ranOn = std::this_thread::get_id();
        ++runs;
      });
      // The count is already 1 when the constructor has returned, and destroying the guard must
      // not raise it.
      EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
}

TEST(OnDone, TheDeadlineFiresTheCallbackOnceTheContextReadsDone) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  auto value = ctx.WithValue("k", 1);  // registered through a value child: same deadline
  std::promise<std::optional<Error>> seen;
  std::atomic<int> runs{0};
  Context::OnDone guard(value, [&] {
    // The error is read inside the callback, so the context must already report its end by then.
    // The count guards the promise, since a second set_value would throw.
    if (runs++ == 0) seen.set_value(value.Err());
  });
  auto fut = seen.get_future();
  // The wait is bounded so that a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto err = fut.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  cancel();  // a later cancel does not run it again
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnDone, CancellingAParentRunsTheCallbacksOfItsDescendants) {
  auto [root, cancel_root] = Context::Background().WithCancel();
  auto [mid, cancel_mid] = root.WithValue("k", 1).WithTimeout(1h);
  auto [leaf, cancel_leaf] = mid.WithCancel();
  std::atomic<int> runs{0};
  Context::OnDone a(mid, [&] { ++runs; });
  Context::OnDone b(leaf, [&] { ++runs; });
  // The value context is a temporary that is gone after this statement, and its callback must
  // still run.
  Context::OnDone c(leaf.WithValue("v", 2), [&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  cancel_root();
  // The count is read right after the cancel, so all three callbacks must have finished before
  // cancel_root returns.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(leaf.Err()->Message(), "context canceled");
}

TEST(OnDone, ACallbackDeregisteredBeforeTheEndNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  std::atomic<int> gone{0}, kept{0};
  // This second guard proves that the deadline did fire; without it, a timer that never ran would
  // also leave gone at 0.
  Context::OnDone keeper(ctx, [&] { ++kept; });
  { Context::OnDone guard(ctx, [&] { ++gone; }); }
  std::this_thread::sleep_for(60ms);  // past the deadline: the timer has had its chance
  cancel();
  EXPECT_EQ(gone.load(), 0);
  EXPECT_EQ(kept.load(), 1);
}

TEST(OnDone, ContextsThatNeverEndNeverRunIt) {
  int runs = 0;
  { Context::OnDone guard(Context::Background().WithValue("k", 1), [&] { ++runs; }); }
  EXPECT_EQ(runs, 0);
}

// The guard's destructor must not return while the callback still runs on the cancelling thread:
// whatever the callback uses goes right after it.
TEST(OnDone, DestroyingTheGuardWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto guard = std::make_unique<Context::OnDone>(ctx, [&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&cancel] { cancel(); });
  // Waiting for this signal makes sure the callback is already running when the guard is
  // destroyed, with its 50 ms sleep still ahead.
  entered.get_future().wait();
  guard.reset();
  // The flag is read before the join, because joining would itself wait for the callback and hide
  // a destructor that returned too early.
  EXPECT_TRUE(finished.load());
  canceller.join();
}

// Cancel and destroy race many times; the callback writes to memory freed right after the guard,
// which the sanitizer builds catch if the destructor returns early.
TEST(OnDone, CancelRacingTheGuardsDestruction) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto target = std::make_unique<int>(0);
    auto guard = std::make_unique<Context::OnDone>(ctx, [p = target.get()] { *p += 1; });
    std::thread canceller([&cancel] { cancel(); });
    guard.reset();
    // Either side may win the race, so the callback has run once or not at all. The plain int may
    // be read here because no callback can be running once reset has returned.
    EXPECT_LE(*target, 1);
    target.reset();
    canceller.join();
  }
}

TEST(OnDone, AGuardDestroyedInsideItsOwnCallbackDoesNotWait) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::unique_ptr<Context::OnDone> guard;
  bool ran = false;
  // The guard is assigned before the cancelling thread starts, so the callback finds it set.
  // Waiting for the running callback at this point would mean waiting for itself, a deadlock.
  guard = std::make_unique<Context::OnDone>(ctx, [&] {
    ran = true;
    guard.reset();
  });
  std::thread canceller([&cancel] { cancel(); });
  canceller.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(guard, nullptr);
}

TEST(CancelScope, LeavingTheScopeCancelsAndReleaseHandsTheCancellerOn) {
  Context inner = Context::Background();
  { std::tie(inner, std::ignore) = Context::Background().WithTimeout(1h); }
  EXPECT_EQ(inner.Err()->Message(), "context canceled");

  std::function<void()> canceller;
  Context kept = Context::Background();
  {
    auto [ctx, scope] = Context::Background().WithCancel();
    kept = ctx;
    // Release leaves the scope with nothing to cancel, so the end of the block has no effect on
    // kept and the returned function is the one way left to cancel it here.
    canceller = scope.Release();
  }
  EXPECT_FALSE(kept.Done());
  canceller();
  EXPECT_TRUE(kept.Done());

  auto [moved, first] = Context::Background().WithCancel();
  Context::CancelScope second = std::move(first);
  first.Cancel();  // moved from: cancels nothing
  EXPECT_FALSE(moved.Done());
  second();
  EXPECT_TRUE(moved.Done());
}

TEST(Context, CauseIsTheErrorOfACallerThatGaveUp) {
  auto [cancelled, cancel] = Context::Background().WithTimeout(1h);
  cancel();
  auto [expired, keep] = Context::Background().WithDeadline(Context::Clock::now() - 1ms);
  auto [running, keep2] = Context::Background().WithTimeout(1h);
  struct Case {
    const Context& ctx;
    std::string_view message;
    errors::Code code;
  } cases[] = {
      {cancelled, "context canceled", errors::Code::kCanceled},
      {expired, "context deadline exceeded", errors::Code::kTimeout},
      {running, "context deadline exceeded", errors::Code::kTimeout},  // gave up on its time left
      {Context::Background(), "context canceled", errors::Code::kCanceled},
  };
  for (const auto& c : cases) {
    // A context that has not ended still gives an error: a timeout if it has a deadline, as the
    // running one does, and a cancellation if it has none.
    Error e = c.ctx.Cause();
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_EQ(e.code(), c.code);
  }
}

TEST(WaitUntilDone, WakesWhenTheContextEndsOrTheConditionHolds) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  {
    MutexLock lock(mu);
    // Nothing sets ready or notifies cv in this block, so the end of the context has to wake the
    // waiter by itself.
    EXPECT_FALSE(WaitUntilDone(ctx, cv, lock, [&] { return ready; }));
  }
  canceller.join();

  auto [timed, keep] = Context::Background().WithTimeout(20ms);
  {
    MutexLock lock(mu);
    EXPECT_FALSE(WaitUntilDone(timed, cv, lock, [&] { return ready; }));
    EXPECT_EQ(timed.Err()->Message(), "context deadline exceeded");
  }

  auto [open, keep2] = Context::Background().WithCancel();
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    {
      // The flag changes under the mutex the waiter uses for its check. Otherwise the change and
      // the notification could fall between that check and the sleep, and the wake-up would be
      // lost.
      MutexLock lock(mu);
      ready = true;
    }
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(WaitUntilDone(open, cv, lock, [&] { return ready; }));
  }
  setter.join();
}

}  // namespace
}  // namespace rowlark::service

/*
 * Checks how calls to Do that overlap on one key or on two affect each other, and what a failed
 * fetch leaves behind. The overlapping tests start a leader on a second thread with a Gate's
 * fetch, wait for entered so that the leader is surely inside it, and set release once the other
 * call has been made or started. Without that wait the second call could become the leader.
 */
#include "service/context/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace rowlark::service {
namespace {

using namespace std::chrono_literals;
using Flight = SingleFlight<std::string, std::string>;

// A fetch that blocks until released, counting its runs.
struct Gate {
  std::promise<void> entered, release;
  // Must stay declared after release, since members are initialised in that order and this one
  // takes its future.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};

  auto Fetch(Result<std::string> outcome) {
    return [this, outcome]() -> Result<std::string> {
      // Setting a promise twice throws, so just the first run signals.
      if (runs++ == 0) entered.set_value();
      released.wait();
      return outcome;
    };
  }
};

TEST(SingleFlight, KeysDoNotWaitForEachOther) {
  Flight flight;
  Gate a;
  auto leader = std::async(std::launch::async, [&] {
    return flight.Do(Context::Background(), "a", a.Fetch(std::string("A")));
  });
  a.entered.get_future().wait();
  // Runs while "a" is still held; if keys shared one wait, this call would block and the release
  // below would never be reached.
  auto b = flight.Do(Context::Background(), "b", [] { return Result<std::string>("B"); });
  EXPECT_EQ(b.value_or("?"), "B");
  a.release.set_value();
  EXPECT_EQ(leader.get().value_or("?"), "A");
}

TEST(SingleFlight, AWaiterGivesUpWithItsOwnContext) {
  Flight flight;
  Gate gate;
  auto leader = std::async(std::launch::async, [&] {
    return flight.Do(Context::Background(), "k", gate.Fetch(std::string("v")));
  });
  gate.entered.get_future().wait();
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  // The 100ms limit is the waiter's alone, and the last argument shapes its error: "waiting: "
  // goes before the context's message.
  auto waited = flight.Do(
      ctx, "k", [] { return Result<std::string>("not mine to fetch"); },
      [](const Error& e) { return e.Wrap("waiting: "); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "waiting: context deadline exceeded");
  EXPECT_EQ(waited.error().code(), errors::Code::kTimeout);
  gate.release.set_value();
  EXPECT_EQ(leader.get().value_or("?"), "v");
  EXPECT_EQ(gate.runs, 1);
}

TEST(SingleFlight, ALeaderCutShortByItsContextDoesNotEndTheOthers) {
  Flight flight;
  Gate gate;
  auto leader = std::async(std::launch::async, [&] {
    return flight.Do(Context::Background(), "k",
                     gate.Fetch(Fail("context canceled", errors::Code::kCanceled)));
  });
  gate.entered.get_future().wait();
  // Needs its own thread, because a joined call blocks until the release that this thread sets.
  auto other = std::async(std::launch::async, [&] {
    return flight.Do(Context::Background(), "k", [] { return Result<std::string>("fetched again"); });
  });
  std::this_thread::sleep_for(50ms);  // usually joined by now; the outcome is the same either way
  gate.release.set_value();
  EXPECT_EQ(leader.get().error().code(), errors::Code::kCanceled);
  EXPECT_EQ(other.get().value_or("?"), "fetched again");
}

TEST(SingleFlight, AThrowingFetchFailsAndFreesTheKey) {
  Flight flight;
  auto thrown = flight.Do(Context::Background(), "k",
                          []() -> Result<std::string> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "boom");
  // A key left occupied by the throw would block this call or repeat "boom" instead of giving "v".
  EXPECT_EQ(flight.Do(Context::Background(), "k", [] { return Result<std::string>("v"); }).value_or("?"),
            "v");
}

}  // namespace
}  // namespace rowlark::service

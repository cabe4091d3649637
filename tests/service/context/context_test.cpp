/*
 * Checks how cancellation, deadlines and values travel along a chain of contexts. Deriving a
 * context returns it with a canceller, which the tests keep in a named variable because its
 * destruction would cancel too.
 */
#include "service/context/context.h"

#include <gtest/gtest.h>

#include <thread>

using rowlark::service::Context;
using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  // The timeout hangs below a value context, so cancelling the parent has to pass through that
  // link.
  auto [child, cancel_child] = parent.WithValue("k", std::string("v")).WithTimeout(1h);
  auto [other, cancel_other] = parent.WithCancel();
  cancel_other();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  auto [a, ca] = Context::Background().WithTimeout(20ms);
  auto [b, cb] = a.WithTimeout(1h);
  // The later limit of one hour cannot extend the 20 ms inherited from the parent.
  EXPECT_LE(*b.Deadline(), *a.Deadline());
  EXPECT_FALSE(b.SleepFor(1h));  // wakes at the parent's deadline
  EXPECT_EQ(b.Err()->Message(), "context deadline exceeded");
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  // The thread uses cancel by reference and must end before that variable does.
  t.join();
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, ValuesOfTheWrongTypeAreAbsent) {
  auto ctx = Context::Background().WithValue("exchange", std::string("ex")).WithValue("n", 5);
  ASSERT_NE(ctx.ValueAs<std::string>("exchange"), nullptr);
  EXPECT_EQ(*ctx.ValueAs<std::string>("exchange"), "ex");
  EXPECT_EQ(ctx.ValueAs<std::string>("n"), nullptr);
  EXPECT_EQ(ctx.Value("queue"), nullptr);
}

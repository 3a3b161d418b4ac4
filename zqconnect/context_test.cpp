/*
 * Exercises contexts through their public calls: cancellation down a three-level tree, deadline
 * inheritance and waiting, and forgetting a wake-up.
 */
#include "zqconnect/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsWakeUpsOnce) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  std::atomic<int> woken = 0;
  grandchild.onDone([&] { ++woken; });
  EXPECT_FALSE(grandchild.done());
  EXPECT_EQ(grandchild.reason(), "");

  root.cancel();
  // The second cancel finds the flag already set and returns, so the wake-up count stays at 1.
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.reason(), "context canceled");
  EXPECT_EQ(woken, 1);

  // A wake-up registered after the end runs at once.
  grandchild.onDone([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  // A child of an ended context starts ended.
  EXPECT_TRUE(root.withCancel().done());
}

TEST(Context, DeadlinesAndWaiting) {
  Context root = Context::background();
  Context shortLived = root.withTimeout(30ms);
  // A child never outlives its parent's deadline.
  Context longer = shortLived.withTimeout(1h);
  EXPECT_EQ(longer.deadline(), shortLived.deadline());
  auto start = Context::Clock::now();
  // The wait returns at the inherited 30ms deadline, not after 10s; the 5s bound only allows for a
  // slow machine.
  EXPECT_TRUE(longer.waitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_EQ(longer.reason(), "context deadline exceeded");
  EXPECT_FALSE(root.done());

  Context waited = root.withCancel();
  // The jthread joins when it leaves scope at the end of the test, after its cancel has run.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    waited.cancel();
  });
  EXPECT_TRUE(waited.waitFor(10s));
  // A fresh child of a live root stays undone, so the 1ms wait times out and returns false.
  EXPECT_FALSE(root.withCancel().waitFor(1ms));
}

TEST(Context, ForgottenWakeUpsDoNotRun) {
  Context ctx = Context::background().withCancel();
  bool ran = false;
  auto id = ctx.onDone([&] { ran = true; });
  ctx.forget(id);
  ctx.cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zq

/*
 * Tests how contexts end, by cancel, deadline or parent, mostly on a fake clock moved by hand, and
 * then the manual mode of FakeClock itself with real threads.
 */
#include "internal/utils/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/testing/fake_clock.h"

namespace lumo {
namespace {

// Why a context ended is told by its error's text and, for callers that act on it, its code.
TEST(Context, CancelAndDeadlineTexts) {
  FakeClock clock;
  auto bg = Context::Background(clock);
  auto ctx = Context::WithDeadline(bg, clock.Now() + std::chrono::seconds(5));
  EXPECT_FALSE(ctx->Err().has_value());
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(ctx->Done());
  // Now exactly 5 s after the start: reaching the deadline counts as past it.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_EQ(ctx->Err()->code(), ErrorCode::kDeadlineExceeded);
  // Ending a child leaves its parent running.
  EXPECT_FALSE(bg->Done());

  auto c = Context::WithCancel(bg);
  // Its own deadline is an hour off, so the cancel has to come from c.
  auto grandChild = Context::WithDeadline(c, clock.Now() + std::chrono::hours(1));
  c->Cancel();
  EXPECT_EQ(c->Err()->message(), "context canceled");
  EXPECT_EQ(grandChild->Err()->message(), "context canceled");
  EXPECT_EQ(grandChild->Err()->code(), ErrorCode::kCanceled);
  // A later deadline does not change why the context ended.
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(grandChild->Err()->message(), "context canceled");
  EXPECT_EQ(grandChild->Err()->code(), ErrorCode::kCanceled);
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto bg = Context::Background();
  bg->Cancel();
  auto child = Context::WithCancel(bg);
  EXPECT_TRUE(child->Done());
}

TEST(Context, WaitForWakesOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  // The cancel may land before or during the wait; WaitFor returns true either way.
  std::jthread canceller([ctx] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(30)));
  auto other = Context::WithCancel(Context::Background());
  EXPECT_FALSE(other->WaitFor(std::chrono::milliseconds(1)));
}

TEST(FakeClock, ManualModeBlocksUntilAdvanced) {
  FakeClock clock(SysTime(std::chrono::seconds(100)), false);
  std::atomic<bool> woke = false;
  std::jthread sleeper([&] {
    clock.SleepFor(std::chrono::seconds(10));
    woke = true;
  });
  // Advancing before the sleeper has fixed its end would push that end later, and the two 5 s
  // steps would no longer reach it.
  while (clock.Waiters() == 0) {
    std::this_thread::yield();
  }
  clock.Advance(std::chrono::seconds(5));
  // Only 5 of the 10 seconds have passed, so the sleeper's condition is still false.
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::seconds(5));
  // After the join the waiter count is back to 0, so the next loop really waits for the second
  // sleeper.
  sleeper.join();
  EXPECT_TRUE(woke);

  std::stop_source stop;
  std::jthread stopped([&] { EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), stop.get_token())); });
  while (clock.Waiters() == 0) {
    std::this_thread::yield();
  }
  // Time does not move here, so the stop alone ends the one-hour sleep, and the thread is joined
  // when it goes out of scope.
  stop.request_stop();
}

}  // namespace
}  // namespace lumo

#include "utils/context.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvora::utils {
namespace {

// A generous guard so a broken wake-up fails instead of hanging; no timing is
// asserted.
constexpr int guardMillis = 10000;

bool readable(int fd, int timeoutMillis) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMillis) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, WakeFdBecomesAndStaysReadableOnCancel) {
  Context ctx;
  ASSERT_GE(ctx.WakeFd(), 0);
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(readable(ctx.WakeFd(), 0));
  ctx.Cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(readable(ctx.WakeFd(), 0));
  ctx.Cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(readable(ctx.WakeFd(), 0));
}

TEST(ContextTest, CancelFromAnotherThreadWakesAPoller) {
  Context ctx;
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(readable(ctx.WakeFd(), guardMillis));
  canceller.join();
  EXPECT_TRUE(ctx.Cancelled());
}

TEST(ContextTest, ConcurrentCancelsAreHarmless) {
  Context ctx;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx.Cancel(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(readable(ctx.WakeFd(), 0));
}

// A wait for cancellation ends with it, from another thread, and gives false
// once its time has passed without one.
TEST(ContextTest, WaitCancelledEndsWithTheCancelOrItsTime) {
  Context idle;
  EXPECT_FALSE(idle.WaitCancelled(std::chrono::milliseconds(20)));
  Context ctx;
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_TRUE(ctx.WaitCancelled(std::chrono::milliseconds(guardMillis)));
  canceller.join();
  EXPECT_TRUE(ctx.WaitCancelled(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kelvora::utils

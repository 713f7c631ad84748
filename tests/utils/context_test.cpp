#include "utils/context.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_support.h"
#include "utils/signals.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::CapturedOutput;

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

// The watcher is one-shot and lives for the rest of the process, so one test
// covers its whole life: first signal, then one that must change nothing.
TEST(InterruptWatcherTest, FirstSignalPrintsAndCancelsLaterOnesStayBlocked) {
  BlockInterruptSignals();
  // Both must outlive the detached watcher thread.
  static CapturedOutput* out = new CapturedOutput();
  static Context* ctx = new Context();
  const std::string message = "\nReceived interrupt signal. Shutting down gracefully...\n";
  StartInterruptWatcher(*ctx, out->Fd(), message);
  EXPECT_FALSE(ctx->Cancelled());

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(readable(ctx->WakeFd(), guardMillis));
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_EQ(out->Text(), message);

  // A second signal is not taken by anyone: it stays pending and the
  // process goes on.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const timespec deadline{guardMillis / 1000, 0};
  EXPECT_EQ(::sigtimedwait(&term, nullptr, &deadline), SIGTERM);
  EXPECT_EQ(out->Text(), message);
}

}  // namespace
}  // namespace kelvora::utils

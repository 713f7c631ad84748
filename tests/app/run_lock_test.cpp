#include "app/run_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace kelvora::app {
namespace {

TEST(RunLockTest, ASecondRunIsRefusedWhileTheFirstHoldsTheLock) {
  kelvora::testing::TempDir root;
  root.MakeDir("run");
  std::optional<utils::FileLock> first;
  {
    auto lock = TakeRunLock(root.Root());
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    first = std::move(*lock);
  }
  auto second = TakeRunLock(root.Root());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "another Kelvora run is in progress");

  first.reset();
  EXPECT_TRUE(TakeRunLock(root.Root()).has_value());
}

// A lock file removed while a run holds it: a second run makes a new one and
// takes it, but the first finds out before it writes, and stops.
TEST(RunLockTest, ALockFileRemovedWhileHeldIsFoundBeforeWriting) {
  kelvora::testing::TempDir root;
  root.MakeDir("run");
  auto first = TakeRunLock(root.Root());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(::unlink(root.Path("run/kelvora.lock").c_str()), 0);
  {
    auto second = TakeRunLock(root.Root());
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    auto renewed = RenewRunLock(*first, root.Root());
    ASSERT_FALSE(renewed.has_value());
    EXPECT_EQ(renewed.error().Text(), "another Kelvora run is in progress");
  }
  // The other run has ended: the first takes the new file's lock and holds.
  EXPECT_TRUE(RenewRunLock(*first, root.Root()).has_value());
  EXPECT_FALSE(TakeRunLock(root.Root()).has_value());
}

TEST(RunLockTest, ALockFileThatCannotBeMadeIsAnError) {
  kelvora::testing::TempDir root;  // no run/ below it
  auto lock = TakeRunLock(root.Root());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Text(),
            "failed to take the run lock: open " + root.Root() + "/run/kelvora.lock: no such file or directory");
}

}  // namespace
}  // namespace kelvora::app

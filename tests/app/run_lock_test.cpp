#include "app/run_lock.h"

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

TEST(RunLockTest, ALockFileThatCannotBeMadeIsAnError) {
  kelvora::testing::TempDir root;  // no run/ below it
  auto lock = TakeRunLock(root.Root());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Text(),
            "failed to take the run lock: open " + root.Root() + "/run/kelvora.lock: no such file or directory");
}

}  // namespace
}  // namespace kelvora::app

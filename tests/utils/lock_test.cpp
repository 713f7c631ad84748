#include "utils/lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::TempDir;

bool held(const std::string& path) {
  auto other = FileLock::TryExclusive(path, 0600);
  EXPECT_TRUE(other.has_value()) << other.error().Text();
  return other && !other->has_value();
}

TEST(FileLockTest, OneHolderAtATimeUntilItIsDropped) {
  TempDir dir;
  const std::string path = dir.Path("run.lock");
  {
    auto first = FileLock::TryExclusive(path, 0600);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_TRUE(first->has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second open of the same file, in this process too, finds it taken.
    EXPECT_TRUE(held(path));
    FileLock moved = std::move(**first);
    EXPECT_TRUE(held(path));
  }
  EXPECT_FALSE(held(path));
}

TEST(FileLockTest, AKilledHolderLeavesNoLockBehind) {
  TempDir dir;
  const std::string path = dir.Path("run.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = FileLock::TryExclusive(path, 0600);
    char ok = lock && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_TRUE(held(path));

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The file is still there; the lock went with the process.
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(held(path));
}

TEST(FileLockTest, FailuresNameTheFile) {
  TempDir dir;
  const std::string link = dir.Path("link.lock");
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {link, "open " + link + ": too many levels of symbolic links"},
      {dir.Path("missing/run.lock"), "open " + dir.Path("missing/run.lock") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto lock = FileLock::TryExclusive(c.path, 0600);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().Text(), c.error);
  }
  // The link was not followed: nothing was made where it points.
  EXPECT_NE(::access(dir.Path("elsewhere").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kelvora::utils

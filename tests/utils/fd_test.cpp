#include "utils/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose ends are owned.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  Fd read, write;
};

TEST(FdTest, OwnsExactlyOneDescriptor) {
  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a);
  const int raw = a.Get();
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.Get(), raw);
  EXPECT_TRUE(isOpen(raw));

  b.Reset();
  EXPECT_FALSE(b);
  EXPECT_FALSE(isOpen(raw));

  Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = c.Release();
  EXPECT_FALSE(c);
  EXPECT_TRUE(isOpen(released));
  ::close(released);

  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int closed = d.Get();
  EXPECT_TRUE(d.Close());
  EXPECT_FALSE(d);
  EXPECT_FALSE(isOpen(closed));
  EXPECT_TRUE(d.Close());  // nothing left to close
}

TEST(WriteAllTest, WritesEverythingOrReportsTheError) {
  // More than a pipe holds, so the writes are short while the reader drains.
  const std::string data(1 << 20, 'k');
  Pipe pipe;
  std::string got;
  std::thread reader([&] { EXPECT_TRUE(ReadAll(pipe.read.Get(), got)); });
  EXPECT_TRUE(WriteAll(pipe.write.Get(), data));
  pipe.write.Reset();
  reader.join();
  EXPECT_EQ(got, data);

  Fd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  errno = 0;
  EXPECT_FALSE(WriteAll(readOnly.Get(), "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(WriteAll(readOnly.Get(), ""));  // nothing to write, nothing tried
}

TEST(ReadAllTest, LimitCountsWhatIsThereAlreadyAndTellsWhetherAnythingWasCut) {
  struct Case {
    const char* name;
    std::string content, before;
    std::size_t limit;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"no limit", "abcdef", "", std::string::npos, "abcdef", false},
      {"limit of exactly the size", "abcdef", "", 6, "abcdef", false},
      {"limit below the size", "abcdef", "", 4, "abcd", true},
      {"limit counts what was there", "abcdef", ">>", 5, ">>abc", true},
      {"full before reading", "abcdef", ">>", 2, ">>", true},
      {"full before reading, nothing more", "", ">>", 2, ">>", false},
  };
  kelvora::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd(::open(dir.WriteFile("f", c.content).c_str(), O_RDONLY | O_CLOEXEC));
    std::string out = c.before;
    bool cut = !c.cut;  // so a call that leaves it alone fails
    ASSERT_TRUE(ReadAll(fd.Get(), out, c.limit, &cut));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(cut, c.cut);
  }

  Fd directory(::open(dir.Root().c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  errno = 0;
  EXPECT_FALSE(ReadAll(directory.Get(), out));
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
}  // namespace kelvora::utils

#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "utils/cleanup.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::ReadWholeFile;
using kelvora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The entries of `dir` without "." and "..", sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Sets the umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileExistsTest, FalseOnlyForMissingPaths) {
  TempDir dir;
  std::string file = dir.WriteFile("file", "x");
  ASSERT_EQ(::symlink("missing", dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", dir.Path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.Path("loop-b").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"regular file", file, true},
      {"directory", dir.Root(), true},
      {"missing", dir.Path("missing"), false},
      {"missing below a missing directory", dir.Path("no/such/file"), false},
      {"dangling link", dir.Path("dangling"), false},
      {"below a regular file (not a directory)", file + "/x", true},
      {"link loop", dir.Path("loop-a"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(c.path), c.want);
  }
}

TEST(ReadFileLinesTest, CutsLinesAtLineFeeds) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"carriage return before line feed", "a\r\nb", {"a", "b"}},
      {"empty line in the middle", "a\n\nb\n", {"a", "", "b"}},
      {"empty file", "", {}},
      {"only a line feed", "\n", {""}},
      {"final line without line feed loses its carriage return", "x\r", {"x"}},
      {"inner carriage return stays", "a\rb\n", {"a\rb"}},
      {"only one carriage return is removed", "a\r\r\n", {"a\r"}},
      {"blanks are not trimmed", "  k = v  \n", {"  k = v  "}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("lines", c.content);
    auto lines = ReadFileLines(path);
    ASSERT_TRUE(lines.has_value()) << lines.error().Text();
    EXPECT_EQ(*lines, c.want);
  }
}

TEST(ReadFileLinesTest, LineLengthLimitCountsTheLineEnd) {
  const std::string max(MaxLineBytes - 1, 'x');  // 65,535 bytes
  const std::string over = max + "x";             // 65,536 bytes
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;  // empty: the line is too long
  };
  const Case cases[] = {
      {"65535 bytes and line feed", "a\n" + max + "\nb\n", {"a", max, "b"}},
      {"65536 bytes and line feed", "a\n" + over + "\nb\n", {}},
      {"65534 bytes and carriage return, line feed", max.substr(1) + "\r\n", {max.substr(1)}},
      {"65535 bytes and carriage return, line feed", max + "\r\n", {}},
      {"final line of 65535 bytes", "a\n" + max, {"a", max}},
      {"final line of 65536 bytes", over, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("long", c.content);
    auto lines = ReadFileLines(path);
    if (!c.want.empty()) {
      ASSERT_TRUE(lines.has_value()) << lines.error().Text();
      EXPECT_EQ(*lines, c.want);
    } else {
      ASSERT_FALSE(lines.has_value());
      EXPECT_EQ(lines.error().Text(), "read " + path + ": line too long");
    }
  }
}

TEST(ReadFileLinesTest, ReadsLinesAcrossManyBufferFills) {
  // Lines of varied lengths that straddle the reading window many times.
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    std::string line(static_cast<std::size_t>((i * 37) % 300), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    content += line + (i % 3 == 0 ? "\r\n" : "\n");
    want.push_back(line);
  }
  TempDir dir;
  auto lines = ReadFileLines(dir.WriteFile("big", content), content.size());
  ASSERT_TRUE(lines.has_value()) << lines.error().Text();
  EXPECT_EQ(*lines, want);
}

TEST(ReadFileLinesTest, OnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Path("zero").c_str()), 0);
  // Neither waits for a writer nor reads without end.
  for (const std::string& path : {fifo, dir.Path("zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto lines = ReadFileLines(path);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().Text(), "open " + path + ": not a regular file");
    auto content = ReadFileContent(path);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().Text(), "open " + path + ": not a regular file");
  }

  std::string line(99, 'x');
  line += '\n';
  std::string atLimit;
  while (atLimit.size() < MaxReadBytes) atLimit += line;
  atLimit.resize(MaxReadBytes);
  const std::string fits = dir.WriteFile("fits", atLimit);
  const std::string over = dir.WriteFile("over", atLimit + "x");
  EXPECT_TRUE(ReadFileLines(fits).has_value());
  EXPECT_TRUE(ReadFileContent(fits).has_value());
  for (const auto& err : {ReadFileLines(over).error(), ReadFileContent(over).error()}) {
    EXPECT_EQ(err.Text(), "read " + over + ": file is larger than 1 MiB");
  }
  // A caller may allow more.
  auto more = ReadFileContent(over, 16u << 20);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->size(), MaxReadBytes + 1);
  EXPECT_EQ(ReadFileLines(over, MaxReadBytes / 2).error().Text(), "read " + over + ": file is larger than 512 KiB");
}

TEST(ReadFileLinesTest, ReportsOpenAndReadFailures) {
  TempDir dir;
  auto missing = ReadFileLines(dir.Path("os-release"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("os-release") + ": no such file or directory");

  auto directory = ReadFileLines(dir.Root());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir.Root() + ": is a directory");
}

TEST(ReadFirstLineTest, FirstLineOrFileIsEmpty) {
  TempDir dir;
  auto first = ReadFirstLine(dir.WriteFile("a", " 3600 \nsecond\n"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, " 3600 ");

  auto blank = ReadFirstLine(dir.WriteFile("b", "\n"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(*blank, "");

  auto empty = ReadFirstLine(dir.WriteFile("c", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "file is empty");

  auto missing = ReadFirstLine(dir.Path("d"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("d") + ": no such file or directory");
}

TEST(ReadFileContentTest, WholeContentOrThePlatformText) {
  TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto read = ReadFileContent(dir.WriteFile("bytes", content));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, content);

  auto empty = ReadFileContent(dir.WriteFile("empty", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  auto missing = ReadFileContent(dir.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("missing") + ": no such file or directory");

  auto directory = ReadFileContent(dir.Root());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir.Root() + ": is a directory");
}

// Appending makes the file with exactly its mode (whatever the umask), adds
// after what is there, and never writes through a link or into anything but a
// regular file.
TEST(AppendToFileTest, AddsAtTheEndOfARegularFileOnly) {
  TempDir dir;
  const std::string path = dir.Path("log");
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(AppendToFile(path, "one\n", 0644));
  ::umask(oldMask);
  ASSERT_TRUE(AppendToFile(path, "two\n", 0644));
  EXPECT_EQ(ReadWholeFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::symlink(path.c_str(), dir.Path("link").c_str()), 0);
  auto viaLink = AppendToFile(dir.Path("link"), "three\n", 0644);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Text(), "open " + dir.Path("link") + ": too many levels of symbolic links");
  EXPECT_EQ(ReadWholeFile(path), "one\ntwo\n");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  auto fifo = AppendToFile(dir.Path("fifo"), "x", 0644);
  ASSERT_FALSE(fifo);
  // A FIFO without a reader cannot even be opened for writing without
  // waiting: it is refused at once either way.
  EXPECT_THAT(fifo.error().Text(), MatchesRegex("open .*/fifo: .*"));
}

TEST(StatFileTest, StatusMissingOrThePlatformText) {
  TempDir dir;
  std::string file = dir.WriteFile("file", "x", 0640);
  const timespec times[2] = {{1736951405, 0}, {1736951405, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  for (const std::string& path : {file, link}) {
    SCOPED_TRACE(path);
    auto info = StatFile(path);
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    ASSERT_TRUE(info->has_value());
    EXPECT_TRUE(S_ISREG((*info)->Mode));
    EXPECT_EQ((*info)->Mode & 07777, 0640u);
    EXPECT_EQ((*info)->Owner, ::geteuid());
    EXPECT_EQ((*info)->Group, ::getegid());
    EXPECT_EQ((*info)->Modified, std::chrono::system_clock::time_point(std::chrono::seconds(1736951405) +
                                                                       std::chrono::nanoseconds(123456789)));
  }

  ASSERT_EQ(::symlink("missing", dir.Path("dangling").c_str()), 0);
  for (const std::string& path : {dir.Path("missing"), dir.Path("dangling")}) {
    SCOPED_TRACE(path);
    auto info = StatFile(path);
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_FALSE(info->has_value());
  }

  auto below = StatFile(file + "/x");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().Text(), "stat " + file + "/x: not a directory");
}

TEST(NamesTest, DirNameAndBaseName) {
  struct Case {
    std::string path, dir, base;
  };
  const Case cases[] = {
      {"/etc/tlp.conf", "/etc", "tlp.conf"},
      {"/etc/default/tlp", "/etc/default", "tlp"},
      {"/tlp.conf", "/", "tlp.conf"},
      {"tlp.conf", ".", "tlp.conf"},
      {"etc/tlp.conf", "etc", "tlp.conf"},
      {"/etc/", "/etc", ""},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.dir);
    EXPECT_EQ(BaseName(c.path), c.base);
  }
}

TEST(ResolveLinksTest, FollowsTheChainToWhereWritingLands) {
  TempDir dir;
  std::string real = dir.WriteFile("etc/tlp/real.conf", "x");
  ASSERT_EQ(::symlink("tlp/real.conf", dir.Path("etc/relative").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("etc/relative").c_str(), dir.Path("etc/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../nowhere/new.conf", dir.Path("etc/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", dir.Path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.Path("loop-b").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"plain file", real, real},
      {"missing name", dir.Path("etc/missing"), dir.Path("etc/missing")},
      {"relative link, from the link's directory", dir.Path("etc/relative"), dir.Path("etc/tlp/real.conf")},
      {"absolute link to a relative link", dir.Path("etc/absolute"), dir.Path("etc/tlp/real.conf")},
      {"dangling link names what would be made", dir.Path("etc/dangling"), dir.Path("etc/../nowhere/new.conf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveLinks(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto loop = ResolveLinks(dir.Path("loop-a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "open " + dir.Path("loop-a") + ": too many levels of symbolic links");
}

TEST(MakeDirsTest, MakesEveryMissingParentWithExactlyTheMode) {
  TempDir dir;
  {
    ScopedUmask mask(077);
    auto made = MakeDirs(dir.Path("a/b/c"), 0751);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(S_ISDIR(modeOf(dir.Path(rel))));
    EXPECT_EQ(modeOf(dir.Path(rel)) & 07777, 0751u);
  }

  // An existing directory is left as it is.
  ASSERT_EQ(::chmod(dir.Path("a").c_str(), 0700), 0);
  auto again = MakeDirs(dir.Path("a"), 0755);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(modeOf(dir.Path("a")) & 07777, 0700u);

  std::string file = dir.WriteFile("file", "x");
  for (const std::string& path : {file, file + "/below"}) {
    SCOPED_TRACE(path);
    auto made = MakeDirs(path, 0755);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), "mkdir " + file + ": not a directory");
  }
}

TEST(ListDirTest, NamesEveryEntryAndTellsRegularFilesFromTheRest) {
  TempDir dir;
  dir.WriteFile("list/file", "x");
  dir.MakeDir("list/sub");
  ASSERT_EQ(::symlink("file", dir.Path("list/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("list/fifo").c_str(), 0600), 0);

  auto listed = ListDir(dir.Path("list"));
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  std::vector<std::string> seen;
  for (const DirEntry& e : *listed) seen.push_back(e.Name + (e.Regular ? " regular" : ""));
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre("fifo", "file regular", "link", "sub"));

  auto missing = ListDir(dir.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Path("missing") + ": no such file or directory");
}

TEST(TempFileTest, RemovedUnlessMovedIntoPlace) {
  TempDir dir;
  std::string tempPath;
  {
    auto temp = TempFile::Create(dir.Root(), "tlp.conf");
    ASSERT_TRUE(temp.has_value()) << temp.error().Text();
    tempPath = temp->Path();
    EXPECT_THAT(tempPath, MatchesRegex(dir.Root() + R"(/\.tlp\.conf\.[A-Za-z0-9]{6})"));
    EXPECT_EQ(modeOf(tempPath) & 07777, 0600u);
    ASSERT_TRUE(temp->WriteAll("partial").has_value());
    // Moving hands the name on: only the last owner removes it.
    TempFile moved(std::move(*temp));
    EXPECT_EQ(moved.Path(), tempPath);
  }
  EXPECT_THAT(entries(dir.Root()), ElementsAre());

  std::string target = dir.WriteFile("target", "old");
  {
    auto temp = TempFile::Create(dir.Root(), "target");
    ASSERT_TRUE(temp.has_value()) << temp.error().Text();
    ASSERT_TRUE(temp->WriteAll("new").has_value());
    ASSERT_TRUE(temp->Finish().has_value());
    ASSERT_TRUE(temp->RenameOver(target).has_value());
  }
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_THAT(entries(dir.Root()), ElementsAre("target"));

  auto nowhere = TempFile::Create(dir.Path("missing"), "tlp.conf");
  ASSERT_FALSE(nowhere.has_value());
  // The error names the file the temporary one stands for.
  EXPECT_EQ(nowhere.error().Text(), "open " + dir.Path("missing/tlp.conf") + ": no such file or directory");
}

TEST(TempFileTest, AnAbruptEndRemovesItUntilItIsPlaced) {
  TempDir dir;
  auto temp = TempFile::Create(dir.Root(), "tlp.conf.backup.1");
  ASSERT_TRUE(temp.has_value()) << temp.error().Text();
  EXPECT_THAT(entries(dir.Root()), ::testing::SizeIs(1));
  // What the interrupt watcher does before the program ends at once.
  RemoveTemporaryFiles();
  EXPECT_THAT(entries(dir.Root()), ElementsAre());
}

TEST(FileReplacementTest, ReplacesWholeOnCommitAndNeverBefore) {
  TempDir dir;
  std::string old = dir.WriteFile("old.conf", "OLD\n", 0640);
  {
    auto file = FileReplacement::Open(old, 0644);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    ASSERT_TRUE(file->Write("NEW\n").has_value());
    // Dropped before Commit: the old file stays, the temporary one goes.
  }
  EXPECT_EQ(ReadWholeFile(old), "OLD\n");
  EXPECT_THAT(entries(dir.Root()), ElementsAre("old.conf"));

  struct Case {
    const char* name;
    std::string target;
    mode_t wantMode;
  };
  const Case cases[] = {
      {"an existing file keeps its bits", old, 0640},
      {"a new file gets the given bits whatever the umask", dir.Path("new.conf"), 0604},
  };
  ScopedUmask mask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = FileReplacement::Open(c.target, 0604);
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    ASSERT_TRUE(file->Write("NEW").has_value());
    ASSERT_TRUE(file->Write("\n").has_value());
    auto committed = file->Commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().Text();
    EXPECT_EQ(ReadWholeFile(c.target), "NEW\n");
    EXPECT_EQ(modeOf(c.target) & 07777, c.wantMode);
  }
  EXPECT_THAT(entries(dir.Root()), ElementsAre("new.conf", "old.conf"));
}

TEST(FileReplacementTest, OnlyARegularFileIsReplaced) {
  TempDir dir;
  std::string directory = dir.MakeDir("tlp.conf");
  std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::string err;
  };
  const Case cases[] = {
      {directory, "open " + directory + ": is a directory"},
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto file = FileReplacement::Open(c.target, 0644);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().Text(), c.err);
  }
  EXPECT_THAT(entries(dir.Root()), ElementsAre("fifo", "tlp.conf"));
}

// Write calls that record each step and make the one named `failAt` fail.
// The file's flush and the directory's are told apart.
struct InjectedCalls {
  static inline std::vector<std::string> log;
  static inline std::string failAt;

  static bool fails(const std::string& step) {
    log.push_back(step);
    return step == failAt;
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    if (fails("write")) return errno = ENOSPC, -1;
    return ::write(fd, data, size);
  }
  static int fchown(int fd, uid_t owner, gid_t group) {
    if (fails("chown")) return errno = EPERM, -1;
    return ::fchown(fd, owner, group);
  }
  static int fchmod(int fd, mode_t mode) {
    if (fails("chmod")) return errno = EPERM, -1;
    return ::fchmod(fd, mode);
  }
  static int fsync(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    if (fails(S_ISDIR(st.st_mode) ? "fsync directory" : "fsync")) return errno = EIO, -1;
    return ::fsync(fd);
  }
  static int close(int fd) {
    // A failed close still releases the descriptor.
    const bool fail = fails("close");
    const int r = ::close(fd);
    if (fail) return errno = EIO, -1;
    return r;
  }
  static int rename(const char* from, const char* to) {
    if (fails("rename")) return errno = EXDEV, -1;
    return ::rename(from, to);
  }
  static WriteCalls calls(std::string failAtStep) {
    log.clear();
    failAt = std::move(failAtStep);
    return WriteCalls{write, fchown, fchmod, fsync, close, rename};
  }
};

TEST(FileReplacementTest, EachStepInOrderAndAFailureAtAnyLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string target = dir.Path("tlp.conf");
  const auto replace = [&](const WriteCalls& calls) -> Status {
    auto file = FileReplacement::Open(target, 0644, calls);
    if (!file) return std::unexpected(file.error());
    if (auto ok = file->Write("NEW\n"); !ok) return ok;
    return file->Commit();
  };

  dir.WriteFile("tlp.conf", "OLD\n", 0640);
  WriteCalls calls = InjectedCalls::calls("");
  ASSERT_TRUE(replace(calls).has_value());
  // Flushed and closed before the rename; the directory flushed after it.
  EXPECT_THAT(InjectedCalls::log, ElementsAre("write", "chmod", "fsync", "close", "rename", "fsync directory"));

  struct Case {
    std::string step;
    std::string err;  // empty: the replacement succeeds
  };
  const Case cases[] = {
      {"write", "write " + target + ": no space left on device"},
      {"chmod", "chmod " + target + ": operation not permitted"},
      {"fsync", "fsync " + target + ": input/output error"},
      {"close", "close " + target + ": input/output error"},
      {"rename", "rename " + target + ": invalid cross-device link"},
      // The rename has happened: the new file is whole, and a directory
      // that cannot be flushed is no failure.
      {"fsync directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    dir.WriteFile("tlp.conf", "OLD\n", 0640);
    calls = InjectedCalls::calls(c.step);
    Status replaced = replace(calls);
    ASSERT_EQ(InjectedCalls::log.back(), c.step);
    if (c.err.empty()) {
      EXPECT_TRUE(replaced.has_value());
      EXPECT_EQ(ReadWholeFile(target), "NEW\n");
    } else {
      ASSERT_FALSE(replaced.has_value());
      EXPECT_EQ(replaced.error().Text(), c.err);
      EXPECT_EQ(ReadWholeFile(target), "OLD\n");
      EXPECT_EQ(modeOf(target) & 07777, 0640u);
    }
    EXPECT_THAT(entries(dir.Root()), ElementsAre("tlp.conf"));
  }
}

TEST(WriteNewFileTest, AFailureAtAnyStepLeavesNothing) {
  TempDir dir;
  const std::string name = dir.Path("tlp.conf.backup.1");
  for (std::string step : {"write", "chmod", "fsync", "close"}) {
    SCOPED_TRACE(step);
    WriteCalls calls = InjectedCalls::calls(step);
    auto written = WriteNewFile(name, "CONTENT\n", 0644, calls);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().Text().starts_with(step + " " + name + ": "))
        << written.error().Text();
    EXPECT_THAT(entries(dir.Root()), ElementsAre());
  }
}

TEST(WriteNewFileTest, TakesTheFirstFreeNameWithExactlyTheMode) {
  TempDir dir;
  std::string name = dir.Path("tlp.conf.backup.1");
  ScopedUmask mask(077);
  for (const std::string& want : {name, name + ".1"}) {
    auto written = WriteNewFile(name, "CONTENT\n", 0644);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(*written, want);
    EXPECT_EQ(ReadWholeFile(want), "CONTENT\n");
    EXPECT_EQ(modeOf(want) & 07777, 0644u);
  }
  EXPECT_THAT(entries(dir.Root()), ElementsAre("tlp.conf.backup.1", "tlp.conf.backup.1.1"));
}

}  // namespace
}  // namespace kelvora::utils

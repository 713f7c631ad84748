#include "utils/files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::TempDir;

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
  auto lines = ReadFileLines(dir.WriteFile("big", content));
  ASSERT_TRUE(lines.has_value()) << lines.error().Text();
  EXPECT_EQ(*lines, want);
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

}  // namespace
}  // namespace kelvora::utils

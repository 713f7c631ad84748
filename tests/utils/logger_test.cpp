#include "utils/logger.h"

#include "utils/log_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::CapturedOutput;

const std::regex timeValue(R"("\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")");

// The line with every time value checked and replaced by "T".
std::string withoutTimes(const std::string& line) {
  return std::regex_replace(line, timeValue, "T");
}

TEST(LoggerTest, WritesTheSampleLines) {
  CapturedOutput out;
  Logger logger = NewLoggerWithOutput(out.Fd());
  Logger ai = logger.WithComponent("ai");
  logger.Info("Starting Kelvora", {{"version", "1.0.0"}});
  ai.Info("Generating TLP configuration using AI", {{"provider", "groq"}, {"model", "openai/gpt-oss-20b"}});
  Error rejected("failed to present configuration", Error("configuration rejected by user"));
  logger.Error("Application failed", {{"error", rejected}});

  const std::string text = out.Text();
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^time="\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}" )")));
  }
  EXPECT_EQ(withoutTimes(lines[0]), "time=T level=INFO msg=\"Starting Kelvora\" version=1.0.0");
  EXPECT_EQ(withoutTimes(lines[1]),
            "time=T level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=groq "
            "model=openai/gpt-oss-20b");
  EXPECT_EQ(withoutTimes(lines[2]),
            "time=T level=ERROR msg=\"Application failed\" "
            "error=\"failed to present configuration: configuration rejected by user\"");
}

TEST(LoggerTest, TimeIsTheLocalClockOfTheCall) {
  std::string line;
  std::vector<std::string> allowed;
  {
    // A fixed zone far from UTC shows that local time, not UTC, is written.
    kelvora::testing::ScopedEnv tz("TZ", "XST-13");
    ::tzset();
    Logger logger = NewLoggerWithOutput(-1);
    // The logger's own clock: time() may read a coarser one that still shows
    // the previous second just after a boundary.
    const auto realtime = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
    };
    const time_t before = realtime();
    line = FormatLogLine(logger, Level::Info, "m", {});
    const time_t after = realtime();
    for (time_t t = before; t <= after; ++t) {
      struct tm local {};
      ::localtime_r(&t, &local);
      char buf[64];
      ::strftime(buf, sizeof buf, "time=\"%Y-%m-%d %H:%M:%S\" level=INFO msg=m\n", &local);
      allowed.push_back(buf);
    }
  }
  ::tzset();
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << line;
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  char utcText[32];
  ::strftime(utcText, sizeof utcText, "%H:%M", &utc);
  EXPECT_EQ(line.find(utcText), std::string::npos) << "UTC written instead of local time";
}

TEST(LoggerTest, DebugWritesNothing) {
  CapturedOutput out;
  Logger logger = NewLoggerWithOutput(out.Fd());
  logger.Debug("Sending request", {{"body", "{\"a\":1}"}});
  logger.WithComponent("ai").Debug("Raw answer");
  EXPECT_EQ(out.Text(), "");
}

TEST(LoggerTest, LevelNames) {
  CapturedOutput out;
  Logger logger = NewLoggerWithOutput(out.Fd());
  logger.Info("a");
  logger.Warn("b");
  logger.Error("c");
  EXPECT_EQ(withoutTimes(out.Text()), "time=T level=INFO msg=a\ntime=T level=WARN msg=b\ntime=T level=ERROR msg=c\n");
}

TEST(LoggerTest, ComponentsComeAfterMsgAndBeforeCallAttributes) {
  CapturedOutput out;
  Logger root = NewLoggerWithOutput(out.Fd());
  Logger tlp = root.WithComponent("tlp");
  Logger inner = tlp.WithComponent("backup");
  inner.Warn("Failed to create backup", {{"error", "copy failed"}});
  tlp.Info("TLP configuration applied successfully");
  root.Info("TLP configuration applied successfully");
  EXPECT_EQ(withoutTimes(out.Text()),
            "time=T level=WARN msg=\"Failed to create backup\" component=tlp component=backup "
            "error=\"copy failed\"\n"
            "time=T level=INFO msg=\"TLP configuration applied successfully\" component=tlp\n"
            "time=T level=INFO msg=\"TLP configuration applied successfully\"\n");
}

TEST(LoggerTest, RendersIntegersAndErrors) {
  CapturedOutput out;
  Logger logger = NewLoggerWithOutput(out.Fd());
  Error inner("open /etc/os-release: no such file or directory");
  Error outer("failed to read os-release", inner);
  logger.Info("Values", {{"count", 42}, {"neg", -7}, {"min", INT64_MIN}, {"size", std::size_t{3}}, {"err", inner},
                         {"chain", outer}, {"empty", ""}});
  EXPECT_EQ(withoutTimes(out.Text()),
            "time=T level=INFO msg=Values count=42 neg=-7 min=-9223372036854775808 size=3 "
            "err=\"open /etc/os-release: no such file or directory\" "
            "chain=\"failed to read os-release: open /etc/os-release: no such file or directory\" empty=\"\"\n");
}

TEST(LoggerTest, CallAttributeNamedTimeShowsTheCurrentTime) {
  Logger logger = NewLoggerWithOutput(-1);
  std::string line = FormatLogLine(logger, Level::Info, "m", {{"time", "yesterday"}, {"x", "time"}});
  EXPECT_EQ(line.find("yesterday"), std::string::npos);
  EXPECT_EQ(withoutTimes(line), "time=T level=INFO msg=m time=T x=time\n");
}

TEST(LoggerTest, KeysFollowTheQuotingRule) {
  Logger logger = NewLoggerWithOutput(-1);
  EXPECT_EQ(withoutTimes(FormatLogLine(logger, Level::Info, "m", {{"a b", "v"}, {"", "v"}})),
            "time=T level=INFO msg=m \"a b\"=v \"\"=v\n");
}

TEST(LoggerTest, FailedWriteIsIgnored) {
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  Logger broken = NewLoggerWithOutput(readOnly);
  broken.Info("lost");
  ::close(readOnly);
  CapturedOutput out;
  Logger logger = NewLoggerWithOutput(out.Fd());
  logger.Info("kept");
  EXPECT_EQ(withoutTimes(out.Text()), "time=T level=INFO msg=kept\n");
}

TEST(LoggerTest, ConcurrentLinesReachTheOutputWhole) {
  // Each line goes out whole in one locked write; a line written in pieces
  // would interleave with the other threads' lines.
  CapturedOutput out;
  Logger root = NewLoggerWithOutput(out.Fd());
  const std::string payload(5000, 'p');
  constexpr int threads = 8, perThread = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Logger logger = root.WithComponent("w" + std::to_string(t));
      for (int i = 0; i < perThread; ++i) logger.Info("Line", {{"i", i}, {"payload", payload}});
    });
  }
  for (auto& w : workers) w.join();
  std::istringstream stream(out.Text());
  const std::string head = " level=INFO msg=Line component=w";
  const std::string tail = " payload=" + payload;
  const std::size_t timeSize = std::string("time=\"2025-03-14 09:26:53\"").size();
  const std::regex middleShape("[0-7] i=\\d+");
  int count = 0;
  for (std::string line; std::getline(stream, line); ++count) {
    SCOPED_TRACE(line.substr(0, 80));
    ASSERT_TRUE(line.starts_with("time=\""));
    ASSERT_EQ(line.compare(timeSize, head.size(), head), 0);
    ASSERT_TRUE(line.ends_with(tail));
    ASSERT_GE(line.size(), timeSize + head.size() + tail.size());
    const std::string middle = line.substr(timeSize + head.size(), line.size() - timeSize - head.size() - tail.size());
    ASSERT_TRUE(std::regex_match(middle, middleShape)) << middle;
  }
  EXPECT_EQ(count, threads * perThread);
}

TEST(QuoteIfNeededTest, FollowsTheLineFormatQuotingRule) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"bare word", "groq", "groq"},
      {"letters digits dot dash slash", "openai/gpt-oss-20b.v1-2", "openai/gpt-oss-20b.v1-2"},
      {"blank", "a b", "\"a b\""},
      {"equals sign", "a=b", "\"a=b\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash alone stays bare", "C:\\dir", "C:\\dir"},
      {"backslash in a quoted text is doubled", "a \\ b", "\"a \\\\ b\""},
      {"several lines", "line1\nline2", "\"line1\\nline2\""},
      {"named escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other control characters", std::string("\x01\x1b", 2) + std::string(1, '\0'), "\"\\x01\\x1b\\x00\""},
      {"delete", "a\x7f", "\"a\\x7f\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
      {"overlong form", "\xC0\xAF", "\"\\xc0\\xaf\""},
      {"surrogate bytes", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"truncated sequence", "x\xE2\x82", "\"x\\xe2\\x82\""},
      {"printable non-ASCII stays bare", "caf\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80", "caf\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80"},
      {"no-break space", "a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"next line", "\xC2\x85", "\"\\u0085\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u3000\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"zero-width space", "a\xE2\x80\x8B", "\"a\\u200b\""},
      {"format character above U+FFFF", "\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"printable kept inside quotes", "\xC3\xA9 x", "\"\xC3\xA9 x\""},
      {"invalid byte among printable", "\xC3\xA9\xff", "\"\xC3\xA9\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteIfNeeded(c.input), c.want);
  }
}

}  // namespace
}  // namespace kelvora::utils

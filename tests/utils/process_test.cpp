#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::CapturedOutput;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempDir;
using kelvora::testing::WriteStandInCommand;

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_ = "/";
};

class CommandTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string bin_ = dir_.MakeDir("bin");
};

TEST_F(CommandTest, CommandExistsSearchesPathForExecutableFiles) {
  WriteStandInCommand(bin_, "tlp", "exit 0");
  dir_.WriteFile("plain/tlp", "#!/bin/sh\n", 0644);
  dir_.MakeDir("dirs/tlp");
  struct Case {
    const char* name;
    std::string path;
    std::string cmd;
    bool want;
  };
  const Case cases[] = {
      {"executable on PATH", "/nonexistent:" + bin_, "tlp", true},
      {"file without execute permission", dir_.Path("plain"), "tlp", false},
      {"directory of that name", dir_.Path("dirs"), "tlp", false},
      {"skips non-executable entries", dir_.Path("plain") + ":" + dir_.Path("dirs") + ":" + bin_, "tlp", true},
      {"not on PATH", bin_, "systemctl-none", false},
      {"empty PATH", "", "tlp", false},
      {"path with a slash", "", bin_ + "/tlp", true},
      {"non-executable path with a slash", bin_, dir_.Path("plain/tlp"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(CommandExists(c.cmd), c.want);
  }
  ScopedEnv unset("PATH", std::nullopt);
  EXPECT_FALSE(CommandExists("tlp"));
}

TEST_F(CommandTest, MatchThroughRelativePathEntryCountsAsNone) {
  WriteStandInCommand(bin_, "tlp", "echo found");
  struct Case {
    const char* name;
    std::string cwd;
    std::string path;
  };
  // The first match, found through a relative entry, ends the search even
  // though the absolute entry after it would match.
  const Case cases[] = {
      {"empty entry", bin_, ":" + bin_},
      {"dot entry", bin_, ".:" + bin_},
      {"relative directory", dir_.Root(), "bin:" + bin_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCwd cwd(c.cwd);
    ScopedEnv path("PATH", c.path);
    EXPECT_FALSE(CommandExists("tlp"));
    auto run = RunCommand("tlp", {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().Text(), "exec: \"tlp\": executable file not found in $PATH");
  }
  ScopedCwd cwd(bin_);
  ScopedEnv absolute("PATH", bin_ + ":.");
  EXPECT_TRUE(CommandExists("tlp"));
  auto run = RunCommand("tlp", {});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(*run, "found");
}

TEST_F(CommandTest, RunCommandReturnsTrimmedOutput) {
  WriteStandInCommand(bin_, "lsb_release", R"([ "$1" = "-si" ] && printf '  Ubuntu\n\n')");
  ScopedEnv path("PATH", bin_);
  auto out = RunCommand("lsb_release", {"-si"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "Ubuntu");
}

TEST_F(CommandTest, RunCommandPassesArgumentsUnaltered) {
  WriteStandInCommand(bin_, "args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  ScopedEnv path("PATH", bin_);
  auto out = RunCommand("args", {"two words", "", "$HOME", "*", "a\"b'c", "; rm -rf /", "\xC3\xA9"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "[two words]\n[]\n[$HOME]\n[*]\n[a\"b'c]\n[; rm -rf /]\n[\xC3\xA9]");
}

TEST_F(CommandTest, RunCommandReportsExitStatusAndSignals) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exit 1 drops the output", "echo partial; exit 1", "exit status 1"},
      {"exit 100", "exit 100", "exit status 100"},
      {"killed", "echo partial; kill -KILL $$", "signal: killed"},
      {"terminated", "kill -TERM $$", "signal: terminated"},
      {"interrupt reaches the child despite the parent's mask", "kill -INT $$", "signal: interrupt"},
      {"hangup", "kill -HUP $$", "signal: hangup"},
      {"user signal", "kill -USR1 $$", "signal: user defined signal 1"},
      {"segmentation fault", "kill -SEGV $$", "signal: segmentation fault"},
  };
  // The run's own mask: interrupts blocked, as the entry point leaves it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = WriteStandInCommand(bin_, "cmd", c.body);
    auto out = RunCommand(cmd, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.want);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(CommandTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  // grep replaces the shell, so it reads the state the spawned program was
  // given; the shell itself blocks signals for a moment while it forks.
  std::string cmd = WriteStandInCommand(bin_, "status", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  sigset_t block, old;
  sigfillset(&block);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {}, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldAction), 0);
  auto out = RunCommand(cmd, {});
  ::sigaction(SIGUSR2, &oldAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

TEST_F(CommandTest, ChildGetsNullInputNoStandardErrorAndNoOtherDescriptors) {
  // A descriptor without close-on-exec, as a library might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  std::string cmd = WriteStandInCommand(bin_, "probe",
                                        "if read line; then echo has-input; else echo end-of-input; fi\n"
                                        "echo to-stderr >&2\n"
                                        "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo inherited || echo closed");
  // Standard error of the test itself collects anything that leaks.
  CapturedOutput err;
  int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ASSERT_GE(::dup2(err.Fd(), STDERR_FILENO), 0);
  auto out = RunCommand(cmd, {});
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(stray);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "end-of-input\nclosed");
  EXPECT_EQ(err.Text(), "");
}

TEST_F(CommandTest, RunCommandCapturesLargeOutput) {
  std::string cmd = WriteStandInCommand(bin_, "big", "head -c 300000 /dev/zero | tr '\\0' a; echo; echo end");
  auto out = RunCommand(cmd, {});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, std::string(300000, 'a') + "\nend");
}

TEST_F(CommandTest, RunCommandReportsStartFailures) {
  std::string plain = dir_.WriteFile("plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    const char* name;
    std::string cmd;
    std::string want;
  };
  const Case cases[] = {
      {"not on PATH", "kelvora-no-such-command",
       "exec: \"kelvora-no-such-command\": executable file not found in $PATH"},
      {"missing path", dir_.Path("missing/cmd"), "fork/exec " + dir_.Path("missing/cmd") + ": no such file or directory"},
      {"not executable", plain, "fork/exec " + plain + ": permission denied"},
  };
  ScopedEnv path("PATH", bin_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunCommand(c.cmd, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace kelvora::utils

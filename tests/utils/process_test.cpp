#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "utils/cleanup.h"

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
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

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

// Past MaxCommandOutputBytes the output is cut, and the result says so; at
// the limit exactly it is whole.
TEST_F(CommandTest, RunCommandSaysWhenTheOutputWasCut) {
  for (std::size_t size : {MaxCommandOutputBytes, MaxCommandOutputBytes + 1}) {
    SCOPED_TRACE(size);
    std::string cmd =
        WriteStandInCommand(bin_, "big", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a");
    CommandResult result = RunCommand(cmd, {}, CommandOptions{});
    ASSERT_TRUE(result.Output.has_value()) << result.Output.error().Text();
    EXPECT_EQ(result.Output->size(), MaxCommandOutputBytes);
    EXPECT_EQ(result.OutputCut, size > MaxCommandOutputBytes);
  }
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


// The start of a small file, empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether the process `pid` has ended (gone, or a zombie not yet reaped).
bool processEnded(const std::string& pid) {
  std::string stat = readSmallFile("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Whether the process ends within a few seconds of a SIGKILL sent to it.
bool processEnds(const std::string& pid) {
  for (int i = 0; i < 500 && !processEnded(pid); ++i) ::usleep(10000);
  return processEnded(pid);
}

// Reads a pid that a stand-in wrote into `path`, waiting for it to appear.
std::string waitForPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = readSmallFile(path);
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    ::usleep(10000);
  }
  ADD_FAILURE() << "no pid in " << path;
  return {};
}

TEST_F(CommandTest, TimeLimitEndsTheProgramAndItsGroup) {
  const std::string pidFile = dir_.Path("pid");
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string want;
  };
  const Case cases[] = {
      {"SIGTERM ends it", "sleep 1000 & echo $! > " + pidFile + "; echo partial; wait", std::chrono::milliseconds(300),
       "timed out after 300ms"},
      {"SIGTERM ignored: SIGKILL after the grace", "trap '' TERM; sleep 1000 & echo $! > " + pidFile + "; wait; wait",
       std::chrono::milliseconds(2000), "timed out after 2s"},
      {"endless output", "echo $$ > " + pidFile + "; exec yes", std::chrono::milliseconds(300),
       "timed out after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pidFile.c_str());
    std::string cmd = WriteStandInCommand(bin_, "hang", c.body);
    CommandOptions options;
    options.TimeLimit = c.limit;
    CommandResult run = RunCommand(cmd, {}, options);
    ASSERT_FALSE(run.Output.has_value());
    EXPECT_EQ(run.Output.error().Text(), c.want);
    // What the program started in its group has been ended with it.
    std::string pid = waitForPidFile(pidFile);
    EXPECT_TRUE(processEnds(pid)) << pid;
  }
}

// The SIGTERM at the time limit goes to the whole group, not to the program
// alone: a grandchild gets it too and may end in its own way, rather than
// being killed after the grace once its parent has gone.
TEST_F(CommandTest, TimeLimitTerminatesWhatTheProgramStarted) {
  const std::string pidFile = dir_.Path("pid");
  const std::string marker = dir_.Path("terminated");
  std::string cmd = WriteStandInCommand(
      bin_, "parent",
      "sh -c 'trap \"echo TERM > " + marker + "; exit 0\" TERM; echo $$ > " + pidFile +
          "; while :; do sleep 0.05; done' &\n"
          "wait");
  CommandOptions options;
  options.TimeLimit = std::chrono::milliseconds(300);
  CommandResult run = RunCommand(cmd, {}, options);
  ASSERT_FALSE(run.Output.has_value());
  EXPECT_EQ(run.Output.error().Text(), "timed out after 300ms");
  std::string pid = waitForPidFile(pidFile);
  // The grandchild's trap ran before the wait was over.
  EXPECT_EQ(readSmallFile(marker), "TERM\n");
  EXPECT_TRUE(processEnded(pid)) << pid;
}

TEST_F(CommandTest, WaitDoesNotHangOnWhatTheProgramLeavesBehind) {
  const std::string pidFile = dir_.Path("pid");
  struct Case {
    const char* name;
    std::string body;
  };
  // Each leaves a process holding standard output and error open.
  const Case cases[] = {
      {"in its process group", "sleep 1000 & echo $! > " + pidFile + "; echo done"},
      {"in a session of its own", "setsid sleep 1000 & echo $! > " + pidFile + "; echo done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pidFile.c_str());
    std::string cmd = WriteStandInCommand(bin_, "starter", c.body);
    auto out = RunCommand(cmd, {});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(*out, "done");
    // Left running: a daemon it started is not ours to end.
    std::string pid = waitForPidFile(pidFile);
    EXPECT_FALSE(processEnded(pid));
    ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(CommandTest, OutputIsCutAndErrorOutputKeepsItsEnd) {
  // Three MiB of output: the program is not held up by a full pipe, and
  // only the first MiB is kept.
  std::string big = WriteStandInCommand(bin_, "big", "head -c 3145728 /dev/zero | tr '\\0' a; echo end");
  CommandResult run = RunCommand(big, {}, CommandOptions{});
  ASSERT_TRUE(run.Output.has_value()) << run.Output.error().Text();
  EXPECT_EQ(*run.Output, std::string(MaxCommandOutputBytes, 'a'));

  std::string failing = WriteStandInCommand(
      bin_, "failing", "echo out; head -c 20000 /dev/zero | tr '\\0' e >&2; echo 'E: Unable to locate package tlp' >&2; exit 100");
  run = RunCommand(failing, {}, CommandOptions{});
  ASSERT_FALSE(run.Output.has_value());
  EXPECT_EQ(run.Output.error().Text(), "exit status 100");
  ASSERT_EQ(run.ErrorOutput.size(), ErrorOutputTailBytes);
  EXPECT_TRUE(run.ErrorOutput.ends_with("eeeE: Unable to locate package tlp\n")) << run.ErrorOutput;

  // Standard error does not reach the result of a run that succeeds.
  std::string chatty = WriteStandInCommand(bin_, "chatty", "echo warning >&2; echo result");
  run = RunCommand(chatty, {}, CommandOptions{});
  ASSERT_TRUE(run.Output.has_value());
  EXPECT_EQ(*run.Output, "result");
  EXPECT_EQ(run.ErrorOutput, "warning\n");
}

TEST_F(CommandTest, RunningProgramIsKnownToTheWatcher) {
  const std::string pidFile = dir_.Path("pid");
  std::string cmd = WriteStandInCommand(bin_, "waiting", "echo $$ > " + pidFile + "; exec sleep 1000");
  EXPECT_FALSE(MainFlowWaiting());
  std::optional<Result<std::string>> out;
  std::thread runner([&] { out = RunCommand(cmd, {}); });
  std::string pid = waitForPidFile(pidFile);
  EXPECT_TRUE(MainFlowWaiting());
  // As a second interrupt does.
  SignalRunningPrograms(SIGTERM);
  runner.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().Text(), "signal: terminated");
  EXPECT_FALSE(MainFlowWaiting());
}

}  // namespace
}  // namespace kelvora::utils

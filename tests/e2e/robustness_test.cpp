// What the run does when it is pushed: an interrupt at a question, a hangup
// at the key prompt, a standard output nobody reads, a TLP file that is a
// device or a FIFO, an answer line of 64 MiB, a rename the file system
// refuses, and a distribution nothing can detect.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/laptop.h"
#include "utils/fd.h"

namespace kelvora::e2e {
namespace {

const std::string interruptMessage = "\nReceived interrupt signal. Shutting down gracefully...\n";
const std::string quitAgain = "Press Ctrl-C again to quit now.\n";

using Robustness = EndToEnd;

// Brings a run on a terminal to the API key prompt, echo off.
void toTheKeyPrompt(Session& session) {
  session.Write("\n\n\n\n\ny\n1\n");
  ASSERT_TRUE(session.WaitFor("Enter your API key for groq: ")) << session.Output();
  ASSERT_TRUE(WaitUntil([&] { return !session.TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";
}

TEST_F(Robustness, CtrlCAtAQuestionQuitsAtOnceWithEchoBack) {
  StartService("good");
  auto session = Start(Session::Mode::Terminal);
  ASSERT_NO_FATAL_FAILURE(toTheKeyPrompt(*session));
  session->Write("\x03");
  // Within a second: a run still going after that is killed, and its status
  // is not 130.
  Exit end = session->Wait(milliseconds(1000));
  EXPECT_TRUE(end.exited && end.code == 130) << end.Describe() << "\n" << session->Output();
  EXPECT_EQ(session->Output().find(quitAgain), std::string::npos) << session->Output();
  EXPECT_TRUE(session->TerminalEchoes());
  EXPECT_EQ(service_->Requests().size(), 0u);
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
}

TEST_F(Robustness, HangupAtTheKeyPromptLeavesEchoOn) {
  StartService("good");
  auto session = Start(Session::Mode::Terminal);
  ASSERT_NO_FATAL_FAILURE(toTheKeyPrompt(*session));
  session->Signal(SIGHUP);
  Exit end = session->Wait(milliseconds(10000));
  EXPECT_TRUE(!end.exited && end.code == SIGHUP) << end.Describe();
  EXPECT_TRUE(session->TerminalEchoes());
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
}

TEST_F(Robustness, ClosedStandardOutputDoesNotStopAScriptedRun) {
  StartService("good");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  utils::Fd readEnd(out[0]), writeEnd(out[1]);
  readEnd.Reset();  // as `kelvora | tee log` once tee has gone
  utils::Fd input(::memfd_create("answers", MFD_CLOEXEC));
  ASSERT_TRUE(utils::WriteAll(input.Get(), Answers{}.Text()));
  ASSERT_EQ(::lseek(input.Get(), 0, SEEK_SET), 0);
  utils::Fd errors(::memfd_create("stderr", MFD_CLOEXEC));

  SpawnOptions launch;
  launch.argv = {programs_.kelvora};
  launch.stdinFd = input.Get();
  launch.stdoutFd = writeEnd.Get();
  launch.stderrFd = errors.Get();
  Child child = sandbox_->Spawn(launch);
  writeEnd.Reset();
  std::optional<Exit> end = child.Wait(milliseconds(60000));
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Success()) << end->Describe() << "\n" << testing::ReadFromStart(errors.Get());
  EXPECT_EQ(testing::ReadFromStart(errors.Get()), "");
  WrittenFile written = ParseWrittenFile(EtcFile("tlp.conf").value_or(""));
  EXPECT_EQ(written.settings["TLP_ENABLE"], "1");
  const std::vector<std::string> calls = machine_->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "tlp-stat -c");  // after tlp start, the proof
  EXPECT_EQ(calls.back(), "systemctl is-enabled tlp");
}

TEST_F(Robustness, TLPFileThatIsNotARegularFileIsAnErrorNotAHang) {
  struct Case {
    std::string name;
    std::string make;      // shell commands in the sandbox
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", "ln -s /dev/zero /etc/tlp.conf"},
      {"a FIFO", "mkfifo /etc/tlp.conf"},
  };
  StartService("good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellResult made = SandboxShell(*sandbox_, "rm -f /etc/tlp.conf\n" + c.make);
    ASSERT_TRUE(made.exit.Success()) << made.out;
    RunResult r = Run(Answers{});
    // Ended by its own error, not by an abort, and well before the limit.
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    // Found before the first question, so before a backup of it is tried.
    EXPECT_EQ(r.out.find("USER PREFERENCES"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("backup"), std::string::npos) << r.out;
    EXPECT_EQ(FailureText(r.out), "cannot write the TLP configuration /etc/tlp.conf: not a regular file");
    ShellResult kept = SandboxShell(*sandbox_, "test -c /dev/zero && ls -A /etc | grep '^\\.*tlp' | sort");
    EXPECT_TRUE(kept.exit.Success()) << kept.out;
    EXPECT_EQ(kept.out, "tlp.conf\n");
  }
}

// Writes `size` blanks to `fd` a small piece at a time, so the test itself
// never holds them (the forked child's peak would count them).
bool writeBlanks(int fd, std::size_t size) {
  const std::string piece(64 * 1024, ' ');
  for (std::size_t done = 0; done < size; done += piece.size()) {
    if (!utils::WriteAll(fd, std::string_view(piece).substr(0, std::min(piece.size(), size - done)))) return false;
  }
  return true;
}

TEST_F(Robustness, AnAnswerLineOf64MiBIsCutAndTheRunStaysSmall) {
  StartService("good");
  // Blanks: cut at 64 KiB they are still an empty answer, so the first
  // question takes its default and the run goes on as usual.
  const std::size_t lineSize = 64u << 20;
  Answers answers;
  const std::string rest = answers.Text();  // its first line, the first answer, is empty
  ASSERT_TRUE(rest.starts_with("\n"));
  // The bound is the ordinary run's own peak (which a sanitizer's build
  // makes several times larger) plus half the line: a run that held the line
  // would pass it.
  struct Case {
    const char* name;
    std::size_t blanks;
    bool pipe;
  };
  long ordinaryPeak = 0;
  for (const Case& c : {Case{"an ordinary first answer", 0, false}, Case{"from a pipe", lineSize, true},
                        Case{"from a file", lineSize, false}}) {
    SCOPED_TRACE(c.name);
    const bool pipe = c.pipe;
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    utils::Fd input, feed;
    std::thread feeder;
    if (pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      input.Reset(fds[0]);
      feed.Reset(fds[1]);
    } else {
      input.Reset(::memfd_create("answers", MFD_CLOEXEC));
      ASSERT_TRUE(writeBlanks(input.Get(), c.blanks) && utils::WriteAll(input.Get(), rest));
      ASSERT_EQ(::lseek(input.Get(), 0, SEEK_SET), 0);
    }
    utils::Fd output(::memfd_create("stdout", MFD_CLOEXEC));
    SpawnOptions launch;
    launch.argv = {programs_.kelvora};
    launch.stdinFd = input.Get();
    launch.stdoutFd = output.Get();
    Child child = sandbox_->Spawn(launch);
    if (pipe) {
      feeder = std::thread([&] {
        (void)(writeBlanks(feed.Get(), c.blanks) && utils::WriteAll(feed.Get(), rest));
        feed.Reset();
      });
    }
    std::optional<Exit> end = child.Wait(milliseconds(120000));
    if (feeder.joinable()) feeder.join();
    ASSERT_TRUE(end.has_value());
    const std::string out = testing::ReadFromStart(output.Get());
    EXPECT_TRUE(end->Success()) << end->Describe() << "\n" << out.substr(0, 4096);
    EXPECT_NE(out.find("\u2713 TLP configuration has been successfully applied!"), std::string::npos);
    // Measured, not timed: the peak the kernel recorded for the run.
    if (c.blanks == 0) {
      ordinaryPeak = end->PeakRSSKiB();
    } else {
      EXPECT_LT(end->PeakRSSKiB(), ordinaryPeak + 32 * 1024);
    }
    std::printf("peak resident memory with %s: %ld KiB\n",
                c.blanks == 0 ? "an ordinary first answer" : pipe ? "a 64 MiB answer line from a pipe"
                                                                   : "a 64 MiB answer line from a file",
                end->PeakRSSKiB());
  }
}

TEST_F(Robustness, RenameRefusedLeavesTheFileWholeAndNamesIt) {
  StartService("good");
  // A mount point cannot be renamed over (EBUSY).
  ShellResult bound = SandboxShell(*sandbox_, "mount --bind /etc/tlp.conf /etc/tlp.conf");
  ASSERT_TRUE(bound.exit.Success()) << bound.out;
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out),
            "failed to apply configuration: failed to write configuration: rename /etc/tlp.conf: device or "
            "resource busy");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  // The backup was made; no temporary file is left.
  std::vector<std::string> entries = TLPEntries();
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "tlp.conf");
  EXPECT_TRUE(entries[1].starts_with("tlp.conf.backup.")) << entries[1];
  ShellResult hidden = SandboxShell(*sandbox_, "ls -A /etc | grep '^\\.tlp' || true");
  EXPECT_EQ(hidden.out, "");
}

// A /proc/cpuinfo beyond what is read (over 1 MiB) leaves the count unknown:
// a WARN says so, and the prompt says it is unknown rather than 0.
TEST_F(Robustness, AnUnreadableProcessorCountIsNamedUnknown) {
  // The layer's file is what the sandbox shows at /proc/cpuinfo.
  machine_->WriteLayerFile("proc/cpuinfo", std::string(1100000, 'x'));
  ASSERT_EQ(sandbox_->ReadFile("/proc/cpuinfo").value_or("").size(), 1100000u);
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_NE(r.out.find("level=WARN msg=\"Could not read the processors of this machine\" file=/proc/cpuinfo\n"),
            std::string::npos)
      << r.out;
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].Body.find("an unknown number of cores"), std::string::npos);
}

TEST_F(Robustness, UndetectableDistributionEndsTheRunThroughTheDriversWrap) {
  ASSERT_TRUE(sandbox_->RemoveFile("/etc/os-release"));
  ASSERT_EQ(::unlink((sandbox_->BinDir() + "/lsb_release").c_str()), 0);
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out),
            "failed to detect system: failed to detect Linux distribution: os-release file not found; lsb_release "
            "command not available");
  EXPECT_TRUE(machine_->Calls().empty());
}

// Texts of the kernel reach the screen cleaned, as the reply's texts do: a
// governor file holding escape sequences (a new window title, a cleared
// screen) shows in the read-back line without them.
TEST_F(Robustness, EscapeSequencesFromSysNeverReachTheScreen) {
  for (int cpu = 0; cpu < testing::LaptopProcessors; ++cpu) {
    machine_->WriteLayerFile("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor",
                             "\x1b]0;retitled\x07\x1b[2J\x9b" "2Jschedutil\n");
  }
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_NE(r.out.find("report  ]0;retitled  [2J"), std::string::npos) << r.out;
  for (char c : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(r.out.find(c), std::string::npos) << int(c);
}

// Under a locale that is not UTF-8 the marks are ASCII; under a UTF-8 one
// they are as ever.
TEST_F(Robustness, MarksAreASCIIUnderALocaleThatIsNotUTF8) {
  StartService("good");
  for (const char* lang : {"LANG=C", "LC_ALL=POSIX", "LANG=en_US.UTF-8"}) {
    SCOPED_TRACE(lang);
    const bool utf8 = std::string(lang).ends_with("UTF-8");
    auto session = std::make_unique<Session>(*sandbox_, std::vector<std::string>{"/usr/bin/env", lang, programs_.kelvora},
                                             Session::Mode::Pipes, Answers{}.Text(), true);
    RunResult r = Finish(*session);
    ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_NE(r.out.find(utf8 ? "\n\u2713 TLP configuration has been successfully applied!\n"
                              : "\nv TLP configuration has been successfully applied!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(utf8 ? "\u2713 AI service configured successfully!" : "v AI service configured successfully!"),
              std::string::npos)
        << r.out;
    if (!utf8) {
      for (std::string_view mark : {"\u2713", "\u2717", "\u26a0", "\u2192"}) {
        EXPECT_EQ(r.out.find(mark), std::string::npos) << mark;
      }
    }
    ASSERT_TRUE(SandboxShell(*sandbox_, "cp /etc/tlp.conf.backup.* /etc/tlp.conf && rm /etc/tlp.conf.backup.*").exit.Success());
  }
}

// A hundred drop-ins that all link to one file of 15 MB: TLP's files of the
// run are bounded together, and the run ends with an error that names the
// file that passes the bound (the fifth in the order of Perl's glob: 10, 100,
// 101, 102, 103), before the approval; its memory stays small.
TEST_F(Robustness, DropInsLinkedToOneLargeFileEndWithAClearErrorInLittleMemory) {
  StartService("good");
  ShellResult made = SandboxShell(*sandbox_,
                                  "mkdir -p /etc/tlp.d && head -c 15000000 /dev/zero | tr '\\0' '#' > /etc/tlp.d/big\n"
                                  "for i in $(seq 10 109); do ln -s big /etc/tlp.d/$i-x.conf || exit 1; done");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  utils::Fd input(::memfd_create("answers", MFD_CLOEXEC));
  ASSERT_TRUE(utils::WriteAll(input.Get(), Answers{}.Text()));
  ASSERT_EQ(::lseek(input.Get(), 0, SEEK_SET), 0);
  utils::Fd output(::memfd_create("stdout", MFD_CLOEXEC));
  SpawnOptions launch;
  launch.argv = {programs_.kelvora};
  launch.stdinFd = input.Get();
  launch.stdoutFd = output.Get();
  Child child = sandbox_->Spawn(launch);
  std::optional<Exit> end = child.Wait(milliseconds(120000));
  ASSERT_TRUE(end.has_value());
  const std::string out = testing::ReadFromStart(output.Get());
  EXPECT_TRUE(end->exited && end->code == 1) << end->Describe() << "\n" << out.substr(0, 4096);
  EXPECT_EQ(FailureText(out),
            "failed to read TLP's configuration: /etc/tlp.d/103-x.conf: TLP's files together are larger than 64 MiB");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  // Measured, not timed: the peak the kernel recorded for the run.
  EXPECT_LT(end->PeakRSSKiB(), 256 * 1024);
  std::printf("peak resident memory with 100 drop-ins linked to 15 MB: %ld KiB\n", end->PeakRSSKiB());
}

}  // namespace
}  // namespace kelvora::e2e

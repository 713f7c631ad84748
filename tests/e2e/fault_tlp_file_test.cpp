// The TLP file under adverse conditions, through whole runs of the binary: a
// full disk and a read-only directory while it is written, a file reached
// through a symbolic link, and two applications within one second. Each shows
// that nothing is lost and that the error, when there is one, says what failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The calls of a run that reaches the review.
const std::vector<std::string> reviewed = {"tlp --version", "systemctl is-active tlp", PowerManagersProbe};

using TLPFileFault = EndToEnd;

// /etc/default/tlp is the target (there is no /etc/tlp.conf) and /etc/default
// a small file system of its own: full, or read-only. When it is full, the
// backup fails with the platform's words and nothing is written; a read-only
// one is found before TLP is even asked about. The file stays as it was.
TEST_F(TLPFileFault, FullDiskOrReadOnlyDirectoryLeavesThePreviousFileWhole) {
  struct Case {
    std::string name;
    std::string prepare;  // shell commands once the previous file is in place
    std::string error;
    std::vector<std::string> calls;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"full disk", "cat /dev/zero > /etc/default/filler 2>/dev/null; test -s /etc/default/filler",
       R"(failed to apply configuration: failed to backup existing configuration: )"
       R"(write /etc/default/tlp\.backup\.[0-9]+: no space left on device)",
       reviewed, {"filler", "tlp"}},
      {"read-only directory", "mount -o remount,ro /etc/default",
       "cannot write the TLP configuration /etc/default/tlp: access /etc/default: read-only file system", {},
       {"tlp"}},
  };
  // Written by hand, with a line end the system itself would not write.
  const std::string previous = "# kept by hand\r\nTLP_ENABLE=1\nCPU_BOOST_ON_AC=1 # mains\nDISK_DEVICES=\"nvme0n1 sda\"";
  machine_->SetTLPRelease("1.6.1");  // a release that still reads /etc/default/tlp
  StartService("good");
  ASSERT_TRUE(sandbox_->RemoveFile("/etc/tlp.conf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->ClearCalls();
    ShellResult mounted = SandboxShell(*sandbox_, "umount /etc/default 2>/dev/null\n"
                                                  "mount -t tmpfs -o size=64k,mode=0755 kelvora-faults /etc/default");
    ASSERT_TRUE(mounted.exit.Success()) << mounted.out;
    ASSERT_TRUE(sandbox_->WriteFile("/etc/default/tlp", previous));
    ShellResult prepared = SandboxShell(*sandbox_, c.prepare);
    ASSERT_TRUE(prepared.exit.Success()) << prepared.out;

    // The hand-kept CPU_BOOST_ON_AC and DISK_DEVICES are kept (Enter).
    Answers answers;
    answers.review = "\ny";
    RunResult r = Run(answers);
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(FailureText(r.out), MatchesRegex(c.error));
    std::vector<std::string> logs = LogLines(r.out, LogsIn::ScreenOutput);
    ASSERT_GE(logs.size(), 2u) << r.out;
    if (c.calls == reviewed) {
      EXPECT_EQ(logs[logs.size() - 2], "level=INFO msg=\"Applying TLP configuration\" component=tlp");
    } else {
      EXPECT_EQ(r.out.find("USER PREFERENCES"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(logs.back().starts_with("level=ERROR msg=\"Application failed\"")) << logs.back();

    EXPECT_EQ(sandbox_->ReadFile("/etc/default/tlp"), previous);
    EXPECT_EQ(sandbox_->ListDir("/etc/default"), c.left);
    EXPECT_EQ(machine_->Calls(), c.calls);  // no "tlp start"
  }
}

// /etc/tlp.conf is a relative link into a directory of its own, to a file with
// another owner and mode: that file is replaced and keeps both, the link stays
// the same link, and the backup beside the link holds the previous content.
TEST_F(TLPFileFault, LinkedFileIsReplacedAndTheLinkStays) {
  ShellResult made = SandboxShell(*sandbox_,
                                  "mkdir /etc/tlp.d && mv /etc/tlp.conf /etc/tlp.d/managed.conf &&\n"
                                  "chown 1234:5678 /etc/tlp.d/managed.conf && chmod 0640 /etc/tlp.d/managed.conf &&\n"
                                  "ln -s tlp.d/managed.conf /etc/tlp.conf");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  ShellResult after = SandboxShell(*sandbox_,
                                   "readlink /etc/tlp.conf\n"
                                   "stat -c '%u:%g %a %F' /etc/tlp.d/managed.conf\n"
                                   "ls -A /etc/tlp.d\n"
                                   "stat -c '%F' /etc/tlp.conf.backup.*");
  EXPECT_EQ(after.out, "tlp.d/managed.conf\n1234:5678 640 regular file\nmanaged.conf\nregular file\n");
  auto written = sandbox_->ReadFile("/etc/tlp.d/managed.conf");
  ASSERT_TRUE(written);
  ExpectWrittenFile(*written, GoodConfiguration());

  std::vector<std::string> entries = TLPEntries();
  ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "tlp.conf");
  EXPECT_THAT(entries[1], MatchesRegex(R"(tlp\.conf\.backup\.[0-9]+)"));
  EXPECT_EQ(entries[2], "tlp.d");
  EXPECT_EQ(BackupLogged(r.out), "/etc/" + entries[1]);
  EXPECT_EQ(sandbox_->ReadFile("/etc/" + entries[1]), std::string(InitialTLPConf));
}

// Two runs, one right after the other: the second applies its configuration
// within the same second as the first when the machine keeps up.
// Each run keeps a backup of its own: the first holds the fixture's file, the
// second the first run's file (changed by hand in one value, so that the
// second run has something to change), and neither replaces the other.
TEST_F(TLPFileFault, TwoApplicationsWithinOneSecondKeepTwoBackups) {
  StartService("good");
  // Runs never overlap (the run lock), so the two follow each other at once,
  // starting just after a second begins, so that both applications are likely
  // to fall in it.
  auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::milliseconds(1020));
  RunResult a = Run(Answers{});
  std::optional<std::string> afterFirst = EtcFile("tlp.conf");
  if (afterFirst) {
    const std::size_t at = afterFirst->find("USB_AUTOSUSPEND=1\n");
    if (at != std::string::npos) afterFirst->replace(at, 17, "USB_AUTOSUSPEND=0");
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", *afterFirst));
  }
  RunResult b = Run(Answers{});

  ASSERT_TRUE(a.exit.Success()) << a.exit.Describe() << "\n" << a.out;
  ASSERT_TRUE(b.exit.Success()) << b.exit.Describe() << "\n" << b.out;
  const std::string backupA = BackupLogged(a.out);
  const std::string backupB = BackupLogged(b.out);
  ASSERT_THAT(backupA, MatchesRegex(R"(/etc/tlp\.conf\.backup\.[0-9]+)"));
  ASSERT_THAT(backupB, MatchesRegex(R"(/etc/tlp\.conf\.backup\.[0-9]+(\.1)?)"));
  if (backupB.ends_with(".1")) {
    EXPECT_EQ(backupB, backupA + ".1");
  } else {
    // The second run fell into the next second after all.
    EXPECT_GT(std::stoll(backupB.substr(backupB.rfind('.') + 1)), std::stoll(backupA.substr(backupA.rfind('.') + 1)));
  }

  std::vector<std::string> want = {"tlp.conf", backupA.substr(5), backupB.substr(5)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(TLPEntries(), want);
  EXPECT_EQ(sandbox_->ReadFile(backupA), std::string(InitialTLPConf));
  ASSERT_TRUE(afterFirst);
  EXPECT_THAT(*afterFirst, HasSubstr("\nUSB_AUTOSUSPEND=0\n"));
  EXPECT_EQ(sandbox_->ReadFile(backupB), afterFirst);
  auto final = EtcFile("tlp.conf");
  ASSERT_TRUE(final);
  ExpectWrittenFile(*final, GoodConfiguration());
}

// A drop-in TLP reads but Kelvora cannot (over 16 MiB): its settings would
// count for TLP and be unseen in the review, so the run stops before the
// approval, naming the file and why, and nothing changes.
TEST_F(TLPFileFault, AFileOfTLPsThatCannotBeReadStopsTheRunBeforeTheApproval) {
  ShellResult made = SandboxShell(*sandbox_,
                                  "mkdir -p /etc/tlp.d && head -c 17825792 /dev/zero | tr '\\0' '#' > "
                                  "/etc/tlp.d/99-big.conf && echo 'USB_DENYLIST=1234:5678' >> /etc/tlp.d/99-big.conf");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  StartService("good");
  const auto etcBefore = sandbox_->ListDir("/etc");
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out),
            "failed to read TLP's configuration: /etc/tlp.d/99-big.conf: file is larger than 16 MiB");
  EXPECT_EQ(r.out.find("Do you want to apply this configuration?"), std::string::npos) << r.out;
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(sandbox_->ListDir("/etc"), etcBefore);
  EXPECT_EQ(machine_->Calls(), reviewed);  // no "tlp start"
}

// The dry run of an ordinary user who may not read the TLP file says which
// file it cannot read and that a run as root would, and shows no file that
// would drop its settings.
TEST_F(TLPFileFault, ADryRunThatCannotReadTheFileShowsNoFileToWrite) {
  ShellResult made = SandboxShell(*sandbox_, "chmod 0600 /etc/tlp.conf");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  StartService("good");
  RunResult r = DryRunAsNobody();
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("GENERATED TLP CONFIGURATION"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nDry run: nothing has been changed. Kelvora cannot read /etc/tlp.conf: "
                                          "permission denied.\nA run as root would read it"));
  EXPECT_EQ(r.out.find("would write /etc"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("# TLP Configuration File"), std::string::npos) << r.out;
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
}

// The TLP file edited by hand (or by another run whose lock was removed)
// while the approval question waits: nothing is replaced, and the error says
// why.
TEST_F(TLPFileFault, AFileEditedWhileTheApprovalWaitsIsNotReplaced) {
  StartService("good");
  Answers answers;
  const std::string text = answers.Text();
  auto session = Start(Session::Mode::Pipes, text.substr(0, text.size() - answers.review.size() - 1));
  ASSERT_TRUE(session->WaitFor("Do you want to apply this configuration? (y/N): ")) << session->Output();
  ShellResult edited = SandboxShell(*sandbox_, "echo 'WIFI_PWR_ON_BAT=off' >> /etc/tlp.conf");
  ASSERT_TRUE(edited.exit.Success()) << edited.out;
  session->Write("y\n");
  session->CloseInput();
  RunResult r = Finish(*session);

  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out), "failed to apply configuration: /etc/tlp.conf changed since it was reviewed; "
                                "nothing was written; run kelvora again");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf) + "WIFI_PWR_ON_BAT=off\n");
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
  EXPECT_EQ(r.out.find(SuccessLines), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvora::e2e

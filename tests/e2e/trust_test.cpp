// What a run says before the user approves and after it has applied, through
// whole runs of the binary: the settings TLP would not take, the changes
// against the current file, other power managers at work; a TLP that does not
// take the file or never answers; the installation's commands; and TLP's own
// reader reading back what a run wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/test_support.h"
#include "tlp/commands.h"
#include "tlp/tlp_reference.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Trust : public EndToEnd {
 protected:
  // Replaces the machine's `tlp` with one of `body`, which still records its
  // calls.
  void WriteTLP(const std::string& body) const {
    testing::WriteStandInCommand(sandbox_->BinDir(), "tlp",
                                 "printf '%s\\n' \"tlp $*\" >> '" + machine_->Path("calls.log") + "'\n" + body);
  }
  // A run that the user ends at the review with "n".
  RunResult RunToTheReview() {
    Answers answers;
    answers.review = "n";
    return Run(answers);
  }
};

// A reply with an unknown name, a lower-case name, a value TLP's reader skips
// and a governor that validation refuses: each is named before the question,
// with the change the reply makes to the current file, and approving then
// fails before anything is written.
TEST_F(Trust, SettingsTLPWouldNotTakeAreNamedBeforeTheQuestion) {
  machine_->SetTLPRelease("1.6.1");  // the line grammar before 1.10's [ and ]
  StartService("untrusted");
  Answers answers;
  answers.review = "n\ny";  // the file's own governor on battery is not kept
  RunResult r = Run(answers);
  EXPECT_EQ(ReviewBlocks(r.out),
            "\n"
            "\u26a0\ufe0f  TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n"
            "   - CPU_SCALING_GOVERNOR_ON_BAT = turbo: refused when applying: invalid CPU governor: turbo\n"
            "   - CPU_TURBO_MODE_ON_BAT = 0: not a TLP setting\n"
            "   - USB_DENYLIST = 1111:2222,3333:4444: TLP skips this line: its value holds \",\"; TLP reads only "
            "letters, digits, blanks and - _ . :\n"
            "   - cpu_boost_on_ac = 1: TLP skips this line: a name is upper-case letters and underscores, with digits "
            "only at its end; did you mean CPU_BOOST_ON_AC?\n"
            "Applying this configuration will fail: nothing is written while a setting is refused.\n"
            "\n"
            "The current file sets these otherwise than the new configuration; kept, your value wins, unless you "
            "say no:\n"
            "  Your file sets CPU_SCALING_GOVERNOR_ON_BAT=powersave; the new configuration sets turbo\n"
            "\n"
            "Keep the 1 setting of the current file listed above? (Y/n): "
            "\n"
            "Every setting whose value TLP will use changes:\n"
            "  CPU_SCALING_GOVERNOR_ON_BAT: powersave \u2192 turbo\n"
            "  WIFI_PWR_ON_BAT: (not set) \u2192 on\n")
      << r.out;
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out),
            "failed to apply configuration: configuration validation failed: invalid CPU governor: turbo");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
}

// A current file with charge thresholds set by hand: the review offers to keep
// them; answered "n", the changes then shown name them as dropped, with the
// governor's change. Refused, nothing changes.
TEST_F(Trust, HandSetSettingsOfTheCurrentFileAreOfferedToBeKept) {
  const std::string current =
      "# set by hand\n"
      "TLP_ENABLE=1\n"
      "CPU_SCALING_GOVERNOR_ON_BAT=performance\n"
      "START_CHARGE_THRESH_BAT0=75\n"
      "STOP_CHARGE_THRESH_BAT0=80\n";
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", current));
  StartService("good");
  Answers answers;
  answers.review = "n\nn";
  RunResult r = Run(answers);
  EXPECT_EQ(ReviewBlocks(r.out),
            "\n"
            "The current file sets these, which the new configuration does not; they are kept unless you say no:\n"
            "  START_CHARGE_THRESH_BAT0 = 75\n"
            "  STOP_CHARGE_THRESH_BAT0 = 80\n"
            "\n"
            "The current file sets these otherwise than the new configuration; kept, your value wins, unless you "
            "say no:\n"
            "  Your file sets CPU_SCALING_GOVERNOR_ON_BAT=performance; the new configuration sets powersave\n"
            "\n"
            "Keep the 3 settings of the current file listed above? (Y/n): "
            "\n"
            "Every setting whose value TLP will use changes:\n"
            "  CPU_ENERGY_PERF_POLICY_ON_AC: (not set) \u2192 balance_performance\n"
            "  CPU_ENERGY_PERF_POLICY_ON_BAT: (not set) \u2192 balance_power\n"
            "  CPU_SCALING_GOVERNOR_ON_AC: (not set) \u2192 performance\n"
            "  CPU_SCALING_GOVERNOR_ON_BAT: performance \u2192 powersave\n"
            "  PLATFORM_PROFILE_ON_AC: (not set) \u2192 balanced\n"
            "  PLATFORM_PROFILE_ON_BAT: (not set) \u2192 low-power\n"
            "  START_CHARGE_THRESH_BAT0: 75 \u2192 (dropped)\n"
            "  STOP_CHARGE_THRESH_BAT0: 80 \u2192 (dropped)\n"
            "  USB_AUTOSUSPEND: (not set) \u2192 1\n"
            "  WIFI_PWR_ON_AC: (not set) \u2192 off\n"
            "  WIFI_PWR_ON_BAT: (not set) \u2192 on\n")
      << r.out;
  EXPECT_EQ(FailureText(r.out), "failed to present configuration: configuration rejected by user");
  EXPECT_EQ(EtcFile("tlp.conf"), current);
}

TEST_F(Trust, ActivePowerManagersAreNamed) {
  machine_->SetActiveUnits({"tlp", "power-profiles-daemon.service", "tuned.service"});
  StartService("good");
  RunResult r = RunToTheReview();
  EXPECT_EQ(ReviewBlocks(r.out),
            GoodChangesBlock +
            "\n"
            "\u26a0\ufe0f  OTHER POWER MANAGERS ARE ACTIVE:\n"
            "   - power-profiles-daemon (power-profiles-daemon.service)\n"
            "   - tuned (tuned.service)\n"
            "They change the same settings as TLP: they would override TLP's settings or fight over them.\n"
            "To leave power management to TLP: systemctl mask --now power-profiles-daemon.service tuned.service\n")
      << r.out;
}

// Governors typed in the custom block reach the file over the service's own,
// shown as the user's, and one that validation refuses is named before the
// question.
TEST_F(Trust, CustomGovernorsReachTheFile) {
  StartService("good");
  Answers answers;
  answers.preferences = {"d", "", "", "", "", "y", "schedutil", "conservative", "", "y"};
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nCPU:\n"
                               "  CPU_SCALING_GOVERNOR_ON_AC = schedutil (your own value)\n"
                               "  CPU_SCALING_GOVERNOR_ON_BAT = conservative (your own value)\n"));
  WrittenFile file = ParseWrittenFile(EtcFile("tlp.conf").value_or(""));
  EXPECT_EQ(file.settings["CPU_SCALING_GOVERNOR_ON_AC"], "schedutil");
  EXPECT_EQ(file.settings["CPU_SCALING_GOVERNOR_ON_BAT"], "conservative");

  // A governor mistyped, or one the machine does not offer, and a disk APM
  // level out of range are asked again at once, with the reason; the run
  // goes on with the values typed next.
  answers.preferences = {"d", "", "", "", "", "y", "powersav", "turbo", "schedutil", "", "y", "300", "", "", "y"};
  answers.review = "n";
  r = Run(answers);
  EXPECT_THAT(r.out, HasSubstr("\"powersav\" is not a CPU governor this machine offers; choose one of "));
  EXPECT_THAT(r.out, HasSubstr("\"turbo\" is not a CPU governor this machine offers; choose one of "));
  EXPECT_THAT(r.out, HasSubstr("\"300\" is not a disk APM level; give a whole number from 1 to 255.\n"));
  EXPECT_THAT(r.out, HasSubstr("  CPU_SCALING_GOVERNOR_ON_AC = schedutil (your own value)\n"));
  EXPECT_EQ(FailureText(r.out), "failed to present configuration: configuration rejected by user");
}

// The file is in place, but TLP refuses it: no success lines, TLP's own
// message, the way back, and status 1.
TEST_F(Trust, FailingTLPStartIsReportedWithTLPsMessage) {
  WriteTLP(
      "case \"$1\" in\n"
      "  --version) echo 'TLP 1.6.1' ;;\n"
      "  start) echo 'Applying power save settings...'\n"
      "         echo 'Error: CPU_SCALING_GOVERNOR_ON_AC: governor not available' >&2\n"
      "         echo 'Error: configuration not applied' >&2; exit 4 ;;\n"
      "esac\nexit 0");
  StartService("good");
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  const std::string backup = BackupLogged(r.out);
  ASSERT_FALSE(backup.empty()) << r.out;
  const std::string report =
      "\n\u2717 The new configuration is in place in /etc/tlp.conf, but TLP did not apply it.\n"
      "tlp start failed: exit status 4\n"
      "TLP said:\n"
      "  Error: CPU_SCALING_GOVERNOR_ON_AC: governor not available\n"
      "  Error: configuration not applied\n"
      "The previous configuration is saved in " + backup + ".\n" +
      "To undo: kelvora --restore " + backup + "\n" +
      "     or: cp " + backup + " /etc/tlp.conf && tlp start\n";
  EXPECT_THAT(r.out, HasSubstr(report));
  EXPECT_THAT(r.out, Not(HasSubstr("successfully applied")));
  EXPECT_THAT(r.out, Not(HasSubstr("msg=\"TLP configuration applied successfully\"")));
  EXPECT_EQ(FailureText(r.out), "failed to apply configuration: TLP did not apply the new configuration: exit status 4");
  ExpectWrittenFile(EtcFile("tlp.conf").value_or(""), GoodConfiguration());
  EXPECT_EQ(sandbox_->ReadFile(backup), std::string(InitialTLPConf));
}

// A directory where /etc/tlp.conf should be is not replaced by a file, and
// is found before the first question.
TEST_F(Trust, DirectoryInTheFilesPlaceIsRefused) {
  ASSERT_TRUE(sandbox_->RemoveFile("/etc/tlp.conf"));
  ShellResult made = SandboxShell(*sandbox_, "mkdir /etc/tlp.conf && echo kept > /etc/tlp.conf/inside");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  StartService("good");
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out), "cannot write the TLP configuration /etc/tlp.conf: is a directory");
  EXPECT_EQ(sandbox_->ListDir("/etc/tlp.conf"), std::vector<std::string>{"inside"});
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
}

// The tests of TLP's time limits (LimitRun).
class TrustLimit : public Trust, public ::testing::WithParamInterface<LimitRun> {};
INSTANTIATE_TEST_SUITE_P(ShortLimit, TrustLimit, ::testing::Values(LimitRun::Short));
INSTANTIATE_TEST_SUITE_P(RealLimit, TrustLimit, ::testing::Values(LimitRun::Real));

// `tlp --version` never ends: after its time limit the version counts as
// unknown and the run goes on to the end.
TEST_P(TrustLimit, HungVersionProbeCountsAsFailed) {
  const milliseconds limit = LimitFor(GetParam(), tlp::ProbeTimeLimit, std::chrono::seconds(2));
  WriteTLP(
      "case \"$1\" in\n"
      "  --version) exec /bin/sleep 600 ;;\n"
      "esac\nexit 0");
  StartService("good");
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  // The probe was waited for up to its limit, and no longer.
  EXPECT_GE(r.elapsed, limit);
  EXPECT_LE(r.elapsed, limit + std::chrono::seconds(5));
  EXPECT_EQ(machine_->Calls(),
            (std::vector<std::string>{"tlp --version", "systemctl is-active tlp", PowerManagersProbe, "tlp start", "tlp-stat -c",
                                      "systemctl is-enabled tlp"}));
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size()))) << r.out;
}

// `tlp start` never ends: after its time limit it has failed, and the run
// says so as for any failed start.
TEST_P(TrustLimit, HungTLPStartHasFailedAfterItsLimit) {
  const milliseconds limit = LimitFor(GetParam(), tlp::ReloadTimeLimit, std::chrono::seconds(2));
  WriteTLP(
      "case \"$1\" in\n"
      "  --version) echo 'TLP 1.6.1' ;;\n"
      "  start) echo 'Applying...' >&2; exec /bin/sleep 600 ;;\n"
      "esac\nexit 0");
  StartService("good");
  auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
  RunResult r = Finish(*session, limit + milliseconds(80000));
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_GE(r.elapsed, limit);
  EXPECT_EQ(FailureText(r.out),
            "failed to apply configuration: TLP did not apply the new configuration: timed out after " +
                LimitText(limit));
  EXPECT_THAT(r.out,
              HasSubstr("tlp start failed: timed out after " + LimitText(limit) + "\nTLP said:\n  Applying...\n"));
  ExpectWrittenFile(EtcFile("tlp.conf").value_or(""), GoodConfiguration());
}

// The installation's commands for pacman (no partial upgrade) and for yum
// (reached by the probe order on a distribution the table does not know), as
// listed before the question and as run.
TEST_F(Trust, InstallationCommandsOfPacmanAndYum) {
  struct Case {
    std::string name;
    std::string osRelease;
    std::vector<std::string> removed;  // package managers not on this machine
    std::vector<std::string> install;  // the package manager's calls
  };
  const std::vector<Case> cases = {
      {"pacman", "NAME=\"Arch Linux\"\nID=arch\n", {}, {"pacman -S --needed --noconfirm tlp tlp-rdw"}},
      {"yum", "NAME=\"Amazon Linux\"\nID=amzn\nVERSION_ID=\"2\"\n", {"apt", "dnf"}, {"yum install -y tlp tlp-rdw"}},
  };
  StartService("good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->RemoveTLPCommand();
    machine_->ClearCalls();
    for (const std::string& name : c.removed) std::filesystem::remove(sandbox_->BinDir() + "/" + name);
    ASSERT_TRUE(sandbox_->WriteFile("/etc/os-release", c.osRelease));
    Answers answers;
    answers.installation = "y";
    answers.review = "n";
    RunResult r = Run(answers);

    std::vector<std::string> calls = c.install;
    calls.insert(calls.end(), {"systemctl enable tlp", "systemctl start tlp", "systemctl mask power-profiles-daemon"});
    std::string listed = "TLP is not installed on your system.\nInstalling it runs these commands:\n";
    for (const std::string& call : calls) listed += "  " + call + "\n";
    EXPECT_THAT(r.out, HasSubstr(listed + "Would you like to install it now? (y/N): "));
    calls.insert(calls.end(), {"tlp --version", "systemctl is-active tlp", PowerManagersProbe});
    EXPECT_EQ(machine_->Calls(), calls);
    EXPECT_EQ(FailureText(r.out), "failed to present configuration: configuration rejected by user");
  }
}

// What TLP 1.5's own reader, tlp-readconfs from its package (run by perl, not
// installed), takes from `conf` as the user's settings: its defaults and
// rename table are the package's, every other file it reads is missing.
std::map<std::string, std::string> readconfs(const std::string& reference, const std::string& conf) {
  testing::TempDir dir;
  std::string script = testing::ReadWholeFile(reference + "/usr/share/tlp/tlp-readconfs");
  const std::map<std::string, std::string> paths = {
      {"/etc/tlp.conf", conf},
      {"/etc/tlp.d", dir.Path("tlp.d")},
      {"/usr/share/tlp/defaults.conf", reference + "/usr/share/tlp/defaults.conf"},
      {"/usr/share/tlp/rename.conf", reference + "/usr/share/tlp/rename.conf"},
      {"/etc/default/tlp", dir.Path("missing")},
  };
  for (const auto& [from, to] : paths) {
    std::string quoted = "=> \"" + from + "\";";
    size_t at = script.find(quoted);
    if (at == std::string::npos) {
      ADD_FAILURE() << "tlp-readconfs names no " << from;
      return {};
    }
    script.replace(at, quoted.size(), "=> \"" + to + "\";");
  }
  dir.WriteFile("tlp-readconfs", script);
  std::string command = "perl '" + dir.Path("tlp-readconfs") + "' --notrace";
  FILE* perl = ::popen(command.c_str(), "r");
  if (perl == nullptr) {
    ADD_FAILURE() << "cannot run perl";
    return {};
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, perl)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(perl), 0) << out;

  // "SOURCE Lnnnn: NAME="VALUE"" per setting; the user's are those from `conf`.
  static const std::regex line(R"re(^(.*) L[0-9]{4}: ([A-Z_]+[0-9]*)="(.*)"$)re");
  std::map<std::string, std::string> settings;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line) && m[1] == conf) settings[m[2]] = m[3];
  }
  return settings;
}

// A clean reply: the review is the screen and what changes alone, and every setting of the
// file written is read by TLP's own reader with the value shown.
TEST_F(Trust, CleanRunsFileIsReadWholeByTLPsReader) {
  auto reference = tlp::testutil::LoadTLPReference("1.5");
  if (!reference) return;
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(ReviewBlocks(r.out), GoodChangesBlock);
  ExpectReviewScreen(r.out, GoodConfiguration());

  auto written = EtcFile("tlp.conf");
  ASSERT_TRUE(written);
  testing::TempDir dir;
  std::string conf = dir.WriteFile("tlp.conf", *written);
  EXPECT_EQ(readconfs(reference->root, conf), GoodConfiguration().settings);
}

// On a terminal the installation's steps and `tlp start` each show what the
// run waits for while they take a moment, as the service's requests do; the
// line is gone before the next output.
TEST_F(Trust, TheInstallationAndTLPStartShowTheirWaitOnATerminal) {
  machine_->RemoveTLPCommand();
  const std::string log = machine_->Path("calls.log");
  // A slow package manager, and a slow `tlp start` in the package it
  // installs.
  testing::WriteStandInCommand(machine_->Path("pkg"), "tlp",
                               "printf '%s\\n' \"tlp $*\" >> '" + log + "'\n"
                               "case \"$1\" in\n"
                               "  --version) echo 'TLP version 1.10.2' ;;\n"
                               "  start) /bin/sleep 1 ;;\n"
                               "esac\nexit 0");
  testing::WriteStandInCommand(sandbox_->BinDir(), "apt",
                               "printf '%s\\n' \"apt $*\" >> '" + log + "'\n/bin/sleep 1\n"
                               "[ \"$1\" = install ] && /bin/cp '" + machine_->Path("pkg/tlp") + "' '" +
                                   sandbox_->BinDir() + "/tlp' && /bin/cp '" + machine_->Path("pkg/tlp-stat") +
                                   "' '" + sandbox_->BinDir() + "/tlp-stat'\nexit 0");
  StartService("good");
  auto session = Start(Session::Mode::Terminal);
  session->Write("y\n\n\n\n\n\ny\n1\n");
  ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
  ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";
  session->Write("gsk-typed-on-a-terminal-5678\n");
  ASSERT_TRUE(session->WaitFor("Do you want to apply this configuration? (y/N): ")) << session->Output();
  session->Write("y\n");
  RunResult r = Finish(*session);
  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  for (const char* waiting : {"Running apt update... 0.", "Running apt install -y tlp tlp-rdw... 0.",
                              "TLP applies the new settings (tlp start)... 0."}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("\r") + waiting)) << r.out;
  }
  // Erased before the log line that follows.
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[Ktime=")) << r.out;
}
// The end tells what the machine will do: TLP's own words from tlp start, and
// a service that is not enabled, which will not apply the settings at boot.
TEST_F(Trust, TheEndTellsWhatTLPSaidAndADisabledService) {
  StartService("good");
  machine_->SetEnabledUnits({});
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("TLP said:\n  TLP started in battery mode (auto).\n"
                               "TLP's service is not enabled: it will not apply these settings at boot. "
                               "Enable it with: systemctl enable tlp\n" +
                               SuccessLines));

  machine_->SetEnabledUnits({"tlp"});
  r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("TLP's service is not enabled")));
}

}  // namespace
}  // namespace kelvora::e2e

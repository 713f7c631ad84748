// The user's own settings and a look before any change, through whole runs of
// the binary: the settings of the current TLP file that the new configuration
// does not set are kept on "Y" and dropped on "n"; a dry run shows the review
// and the file a run would write, and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/test_support.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A hand-kept file: the fixture's three settings, thresholds, a denylist and
// disks set by hand, and a line TLP's reader skips.
const std::string handKept = std::string(InitialTLPConf) +
                             "START_CHARGE_THRESH_BAT0=75\n"
                             "STOP_CHARGE_THRESH_BAT0=80\n"
                             "USB_DENYLIST=\"1111:2222 3333:4444\"\n"
                             "DISK_DEVICES=nvme0n1\n"
                             "SCHED_POWERSAVE_ON_BAT=1\n";

const std::string keepQuestion =
    "\nKeep the 4 settings of the current file that the new configuration does not set? (Y/n): ";

class Keep : public EndToEnd {
 protected:
  // A run whose answer to the keep question is `keep`.
  RunResult RunKeeping(const std::string& keep) {
    Answers answers;
    answers.review = keep + "\ny";
    return Run(answers);
  }
  // `tlp start` sets the battery's thresholds as the file says, as TLP does.
  void InstallTLPVersion(const std::string& versionLine) const {
    const std::string battery = "/sys/class/power_supply/BAT0/charge_control_";
    testing::WriteStandInCommand(sandbox_->BinDir(), "tlp",
                                 "printf '%s\\n' \"tlp $*\" >> '" + machine_->Path("calls.log") +
                                     "'\n"
                                     "case \"$1\" in\n"
                                     "  --version) echo '" + versionLine + "' ;;\n"
                                     "  start) while IFS='=' read -r k v; do case \"$k\" in\n"
                                     "      START_CHARGE_THRESH_BAT0) echo \"$v\" > " + battery + "start_threshold ;;\n"
                                     "      STOP_CHARGE_THRESH_BAT0) echo \"$v\" > " + battery + "end_threshold ;;\n"
                                     "    esac; done < /etc/tlp.conf ;;\n"
                                     "esac\nexit 0");
  }
};

TEST_F(Keep, TheCurrentFilesOwnSettingsAreKeptOnYAndDroppedOnN) {
  InstallTLPVersion("TLP version 1.8.0");
  StartService("good");
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", handKept));
  RunResult r = RunKeeping("");
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nThe current file sets these, which the new configuration does not; they are kept "
                               "unless you say no:\n"
                               "  DISK_DEVICES = nvme0n1\n"
                               "  START_CHARGE_THRESH_BAT0 = 75\n"
                               "  STOP_CHARGE_THRESH_BAT0 = 80\n"
                               "  USB_DENYLIST = 1111:2222 3333:4444\n"
                               "\nThe current file sets these, which TLP would not take; they are not kept:\n"
                               "   - SCHED_POWERSAVE_ON_BAT = 1: TLP no longer reads this setting: removed in 1.6 "
                               "(no effect since kernel 3.5)\n" +
                               keepQuestion +
                               // Kept, not dropped: the changes then shown name none of them.
                               "\nEvery setting whose value TLP will use changes:\n"
                               "  CPU_ENERGY_PERF_POLICY_ON_AC: (not set) \u2192 balance_performance\n"
                               "  CPU_ENERGY_PERF_POLICY_ON_BAT: (not set) \u2192 balance_power\n"
                               "  PLATFORM_PROFILE_ON_AC: (not set) \u2192 balanced\n"
                               "  PLATFORM_PROFILE_ON_BAT: (not set) \u2192 low-power\n"
                               "  SCHED_POWERSAVE_ON_BAT: 1 \u2192 (dropped)\n"
                               "  USB_AUTOSUSPEND: (not set) \u2192 1\n"
                               "  WIFI_PWR_ON_AC: (not set) \u2192 off\n"
                               "  WIFI_PWR_ON_BAT: (not set) \u2192 on\n"
                               "\nDo you want to apply this configuration? (y/N): "));
  const std::string file = EtcFile("tlp.conf").value_or("");
  EXPECT_THAT(file, HasSubstr("\n# Kept from the previous configuration file:\n"
                              "DISK_DEVICES=nvme0n1\n"
                              "START_CHARGE_THRESH_BAT0=75\n"
                              "STOP_CHARGE_THRESH_BAT0=80\n"
                              "USB_DENYLIST=\"1111:2222 3333:4444\"\n"));
  EXPECT_THAT(file, Not(HasSubstr("SCHED_POWERSAVE")));
  // TLP reads the kept ones with the rest (the stand-in tlp-stat lists the
  // file as TLP's reader does).
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size() + 4))) << r.out;

  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", handKept));
  r = RunKeeping("n");
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr(keepQuestion + "\nEvery setting whose value TLP will use changes:\n"
                                              "  CPU_ENERGY_PERF_POLICY_ON_AC: (not set) \u2192 balance_performance\n"
                                              "  CPU_ENERGY_PERF_POLICY_ON_BAT: (not set) \u2192 balance_power\n"
                                              "  DISK_DEVICES: nvme0n1 \u2192 (dropped)\n"));
  const std::string dropped = EtcFile("tlp.conf").value_or("");
  EXPECT_THAT(dropped, Not(HasSubstr("START_CHARGE_THRESH_BAT0")));
  EXPECT_THAT(dropped, Not(HasSubstr("# Kept from")));
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size()))) << r.out;
}

// A clean run over the fixture's file, whose settings the new configuration
// all sets, asks nothing more.
TEST_F(Keep, NothingToKeepAsksNothing) {
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Keep the")));
}

using DryRun = EndToEnd;

// --dry-run shows the review and the file a run with the same answers writes,
// byte for byte but for the time line, and changes nothing: /etc, the calls
// made and the lock stay as they were.
TEST_F(DryRun, ShowsTheFileARunWouldWriteAndChangesNothing) {
  StartService("good");
  const auto etcBefore = sandbox_->ListDir("/etc");
  const std::string input = Answers{}.Text();
  auto session = std::make_unique<Session>(*sandbox_, std::vector<std::string>{programs_.kelvora, "--dry-run"},
                                           Session::Mode::Pipes, input.substr(0, input.size() - 2), true);
  RunResult dry = Finish(*session);
  ASSERT_TRUE(dry.exit.Success()) << dry.exit.Describe() << "\n" << dry.out;
  EXPECT_THAT(dry.out, HasSubstr("GENERATED TLP CONFIGURATION"));
  EXPECT_THAT(dry.out, Not(HasSubstr("Do you want to apply this configuration?")));
  const std::string marker = "\nDry run: nothing has been changed. A run with these answers would write /etc/tlp.conf so:\n\n";
  const std::size_t at = dry.out.find(marker);
  ASSERT_NE(at, std::string::npos) << dry.out;
  const std::string shown = dry.out.substr(at + marker.size());
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(sandbox_->ListDir("/etc"), etcBefore);
  EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"tlp --version", "systemctl is-active tlp", PowerManagersProbe}));
  EXPECT_EQ(sandbox_->ListDir("/run"), std::vector<std::string>{});

  RunResult real = Run(Answers{});
  ASSERT_TRUE(real.exit.Success()) << real.exit.Describe() << "\n" << real.out;
  auto withoutTimeLine = [](std::string text) {
    std::size_t first = text.find('\n');
    std::size_t second = text.find('\n', first + 1);
    return text.erase(first + 1, second - first);
  };
  EXPECT_EQ(withoutTimeLine(shown), withoutTimeLine(EtcFile("tlp.conf").value_or(""))) << dry.out;
}

// Without TLP the dry run says that a real run would offer to install it, and
// goes on without asking.
TEST_F(DryRun, WithoutTLPItSaysARunWouldOfferToInstallIt) {
  machine_->RemoveTLPCommand();
  StartService("good");
  const std::string input = Answers{}.Text();
  auto session = std::make_unique<Session>(*sandbox_, std::vector<std::string>{programs_.kelvora, "--dry-run"},
                                           Session::Mode::Pipes, input.substr(0, input.size() - 2), true);
  RunResult r = Finish(*session);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("TLP is not installed on your system. A real run would offer to install it.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Would you like to install it now?")));
  EXPECT_THAT(r.out, HasSubstr("would write /etc/tlp.conf so:"));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_THAT(machine_->Calls(), Not(::testing::Contains(HasSubstr("install"))));
}

// As an ordinary user the dry run shows the same review and the file, with
// nothing written: it needs no root.
TEST_F(DryRun, RunsWithoutRoot) {
  StartService("good");
  RunResult r = DryRunAsNobody();
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("GENERATED TLP CONFIGURATION"));
  EXPECT_THAT(r.out, HasSubstr("would write /etc/tlp.conf so:\n\n# TLP Configuration File\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("run Kelvora as root")));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(sandbox_->ListDir("/run"), std::vector<std::string>{});
}

// A hand-set value that the new configuration sets otherwise is offered
// with the rest; kept, the user's value wins, written in the kept section.
TEST_F(Keep, AValueTheNewConfigurationChangesIsOfferedAndWinsWhenKept) {
  StartService("good");
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", std::string(InitialTLPConf) + "WIFI_PWR_ON_BAT=off\n"));
  RunResult r = RunKeeping("");
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("  Your file sets WIFI_PWR_ON_BAT=off; the new configuration sets on\n"
                               "\nKeep the 1 setting of the current file listed above? (Y/n): "));
  const std::string file = EtcFile("tlp.conf").value_or("");
  EXPECT_THAT(file, HasSubstr("\n# Kept from the previous configuration file:\nWIFI_PWR_ON_BAT=off\n"));
  EXPECT_THAT(file, Not(HasSubstr("WIFI_PWR_ON_BAT=on")));
  EXPECT_THAT(r.out, HasSubstr("\nTLP now uses all "));

  // Not kept, the new configuration's value is written.
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", std::string(InitialTLPConf) + "WIFI_PWR_ON_BAT=off\n"));
  r = RunKeeping("n");
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("  WIFI_PWR_ON_BAT: off \u2192 on\n"));
  EXPECT_EQ(ParseWrittenFile(EtcFile("tlp.conf").value_or("")).settings.at("WIFI_PWR_ON_BAT"), "on");
}

// A second run over the file a first run wrote (for longevity: charge
// thresholds) does not offer the first run's settings as the user's: they
// are the previous configuration, and without a word they go.
TEST_F(Keep, ASecondRunDoesNotOfferTheFirstRunsSettingsAsTheUsers) {
  StartService("machine-values");
  Answers first;
  first.review = "n\ny";
  RunResult r = Run(first);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  ASSERT_EQ(ParseWrittenFile(EtcFile("tlp.conf").value_or("")).settings.count("STOP_CHARGE_THRESH_BAT0"), 1u)
      << EtcFile("tlp.conf").value_or("");

  service_.reset();
  StartService("good");
  r = Run(Answers{});  // no keep question: the "y" approves
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Keep the")));
  EXPECT_THAT(r.out, HasSubstr("\nThe current file was written by Kelvora: its "));
  EXPECT_THAT(r.out, HasSubstr("  STOP_CHARGE_THRESH_BAT0: 80 \u2192 (dropped)\n"));
  EXPECT_THAT(EtcFile("tlp.conf").value_or(""), Not(HasSubstr("CHARGE_THRESH")));
}

}  // namespace
}  // namespace kelvora::e2e

// What a run knows of the TLP that is installed, through whole runs of the
// binary against stand-ins that answer as TLP's releases do: the findings of
// that release, the file it reads as its own, the settings left out of the
// file or written under their new names, and the proof of what TLP uses
// after `tlp start`.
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

class Release : public EndToEnd {
 protected:
  // `tlp` answers --version with `versionLine` as TLP 1.7 and later do.
  void InstallTLPVersion(const std::string& versionLine) const {
    testing::WriteStandInCommand(sandbox_->BinDir(), "tlp",
                                 "printf '%s\\n' \"tlp $*\" >> '" + machine_->Path("calls.log") +
                                     "'\n"
                                     "case \"$1\" in\n"
                                     "  --version) echo '" + versionLine + "' ;;\n"
                                     "  start) echo 'TLP started in AC mode (auto).' ;;\n"
                                     "esac\nexit 0");
  }
};

// TLP 1.8 and a reply written for other releases: the line its reader skips,
// the setting 1.6 removed and the threshold pair TLP refuses are named and
// left out (the file names them in comments only), the old name is written
// under the new one, Wi-Fi's 1 is explained, and TLP then uses every setting
// of the file.
TEST_F(Release, SettingsTheReleaseWillNotTakeAreLeftOutAndRenamedOnesWrittenUnderTheirNewNames) {
  InstallTLPVersion("TLP version 1.8.0");
  StartService("release-findings");
  // The fixture file's governor on battery, which the reply does not set,
  // is not kept.
  Answers answers;
  answers.review = "n\ny";
  RunResult r = Run(answers);
  const std::string skipped = "TLP skips the charge thresholds of BAT0: START_CHARGE_THRESH_BAT0 must be below "
                              "STOP_CHARGE_THRESH_BAT0";
  EXPECT_EQ(ReviewBlocks(r.out),
            "\n"
            "\u26a0\ufe0f  TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n"
            "   - DISK_DEVICES = nvme0n1,sda: TLP skips this line: its value holds \",\"; TLP reads only letters, "
            "digits, blanks and - _ . :\n"
            "   - SCHED_POWERSAVE_ON_BAT = 1: TLP no longer reads this setting: removed in 1.6 (no effect since "
            "kernel 3.5)\n"
            "   - START_CHARGE_THRESH_BAT0 = 85: " + skipped + "\n" +
            "   - STOP_CHARGE_THRESH_BAT0 = 80: " + skipped + "\n" +
            "These settings will be left out of the file.\n"
            "\n"
            "TLP will read these under their new names; the file holds them so:\n"
            "   - USB_BLACKLIST = 1111:2222: TLP reads it as USB_DENYLIST since 1.4\n"
            "\n"
            "Notes on these settings:\n"
            "   - WIFI_PWR_ON_BAT = 1: TLP reads 1 as off\n"
            "\n"
            "The current file sets these, which the new configuration does not; they are kept unless you say no:\n"
            "  CPU_SCALING_GOVERNOR_ON_BAT = powersave\n"
            "\n"
            "Keep the 1 setting of the current file that the new configuration does not set? (Y/n): "
            "\n"
            "Every setting whose value TLP will use changes:\n"
            "  CPU_ENERGY_PERF_POLICY_ON_BAT: (not set) \u2192 balance-power\n"
            "  CPU_SCALING_GOVERNOR_ON_BAT: powersave \u2192 (dropped)\n"
            "  MEM_SLEEP_ON_BAT: (not set) \u2192 deep\n"
            "  USB_DENYLIST: (not set) \u2192 1111:2222\n"
            "  WIFI_PWR_ON_BAT: (not set) \u2192 1\n")
      << r.out;
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  const std::string file = EtcFile("tlp.conf").value_or("");
  WrittenFile written = ParseWrittenFile(file);
  EXPECT_EQ(written.settings, (std::map<std::string, std::string>{{"CPU_ENERGY_PERF_POLICY_ON_BAT", "balance-power"},
                                                                  {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
                                                                  {"MEM_SLEEP_ON_BAT", "deep"},
                                                                  {"TLP_ENABLE", "1"},
                                                                  {"USB_DENYLIST", "1111:2222"},
                                                                  {"WIFI_PWR_ON_BAT", "1"}}));
  EXPECT_EQ(written.comments["USB_DENYLIST"], "# keep the mouse awake");
  EXPECT_THAT(file, HasSubstr("\n# left out: DISK_DEVICES=nvme0n1,sda (TLP skips this line: its value holds \",\"; "
                              "TLP reads only letters, digits, blanks and - _ . :)\n"
                              "# left out: SCHED_POWERSAVE_ON_BAT=1 (TLP no longer reads this setting: removed in "
                              "1.6 (no effect since kernel 3.5))\n"
                              "# left out: START_CHARGE_THRESH_BAT0=85 (" + skipped + ")\n" +
                              "# left out: STOP_CHARGE_THRESH_BAT0=80 (" + skipped + ")\n"));
  EXPECT_THAT(file, Not(HasSubstr("USB_BLACKLIST")));
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, written.settings.size()))) << r.out;
}

// When TLP uses another value than the one approved (a later drop-in, say),
// the run names it with what TLP uses and from where, gives the way back and
// fails; when tlp-stat cannot tell (it fails, prints no setting or is cut),
// a warning says so and the run succeeds.
TEST_F(Release, WhatTLPUsesIsCheckedAfterTLPStart) {
  StartService("good");
  machine_->WriteLayerFile("tlp-stat-extra", "/etc/tlp.d/99-late.conf L0001: CPU_SCALING_GOVERNOR_ON_AC=\"powersave\"\n");
  RunResult r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  const std::string backup = BackupLogged(r.out);
  EXPECT_THAT(r.out, HasSubstr("\n\u2717 TLP does not use 1 of the approved settings:\n"
                               "  CPU_SCALING_GOVERNOR_ON_AC: approved performance, TLP uses powersave "
                               "(/etc/tlp.d/99-late.conf L0001)\n"
                               "The previous configuration is saved in " + backup + ".\n" +
                               "To undo: kelvora --restore " + backup + "\n" +
                               "     or: cp " + backup + " /etc/tlp.conf && tlp start\n"));
  EXPECT_EQ(FailureText(r.out), "failed to apply configuration: TLP does not use 1 of the approved settings");
  EXPECT_THAT(r.out, Not(HasSubstr(SuccessLines)));

  // A setting TLP does not read at all. Each run starts from the fixture's
  // file, so that it has something to change.
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
  machine_->WriteLayerFile("tlp-stat-extra", "");
  testing::WriteStandInCommand(sandbox_->BinDir(), "tlp-stat",
                               "echo '+++ Configured Settings:'\n"
                               "echo 'defaults.conf L0001: TLP_ENABLE=\"1\"'\nexit 0");
  r = Run(Answers{});
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("TLP does not use 9 of the approved settings:\n"
                               "  CPU_ENERGY_PERF_POLICY_ON_AC: approved balance_performance, TLP does not read it\n"));

  // tlp-stat fails, prints nothing or is cut: the check cannot be made, and
  // the run stands.
  struct CannotTell {
    const char* name;
    const char* body;
    const char* error;
  };
  const CannotTell cases[] = {
      {"fails", "echo 'Error: something' >&2\nexit 1", "exit status 1: Error: something"},
      {"prints nothing", "exit 0", "tlp-stat -c printed no configuration"},
      {"prints only its headings", "echo '+++ Configured Settings:'\nexit 0", "tlp-stat -c printed no configuration"},
      // 3 MiB of setting lines, of which only the first MiB is kept.
      {"is cut",
       "echo '+++ Configured Settings:'\n"
       "/usr/bin/yes 'defaults.conf L0001: TLP_ENABLE=\"1\"' | /usr/bin/head -c 3145728\nexit 0",
       "tlp-stat -c printed more than 1 MiB: its output was cut"},
  };
  for (const CannotTell& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of other settings than the last run's, so that there is
    // something to write.
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    testing::WriteStandInCommand(sandbox_->BinDir(), "tlp-stat", c.body);
    r = Run(Answers{});
    EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("level=WARN msg=\"Could not check which settings TLP uses\" error=\"" +
                                 std::string(c.error) + "\"\n"));
    EXPECT_THAT(r.out, HasSubstr(SuccessLines));
    EXPECT_THAT(r.out, Not(HasSubstr("TLP now uses all")));
    EXPECT_THAT(r.out, Not(HasSubstr("does not use")));
  }
}

// TLP 1.10 reads /etc/tlp.conf alone: without one, that is the file written,
// and never /etc/default/tlp; a TLP whose release is not known gets
// /etc/default/tlp, which 1.9 and older read in its place.
TEST_F(Release, TheFileWrittenIsTheOneTheReleaseReads) {
  struct Case {
    const char* versionLine;
    std::string written;
    std::string untouched;
  };
  const Case cases[] = {
      {"TLP version 1.10.2", "tlp.conf", "default/tlp"},
      {"no version here", "default/tlp", "tlp.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionLine);
    sandbox_->RemoveFile("/etc/tlp.conf");
    sandbox_->RemoveFile("/etc/default/tlp");
    InstallTLPVersion(c.versionLine);
    StartService("good");
    RunResult r = Run(Answers{});
    ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    ExpectWrittenFile(EtcFile(c.written).value_or(""), GoodConfiguration());
    EXPECT_FALSE(EtcFile(c.untouched).has_value());
    EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size(), "/etc/" + c.written)))
        << r.out;
  }
}

// Other power managers still active at the end are named once more, with the
// command that masks them.
TEST_F(Release, ActivePowerManagersAreRepeatedAtTheEnd) {
  machine_->SetActiveUnits({"tlp", "power-profiles-daemon.service"});
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_TRUE(r.out.ends_with("To see the settings TLP now uses: tlp-stat -c\n"
                              "Still active beside TLP, and may override its settings: power-profiles-daemon.\n"
                              "To mask them: systemctl mask --now power-profiles-daemon.service\n"))
      << r.out;
}

}  // namespace
}  // namespace kelvora::e2e

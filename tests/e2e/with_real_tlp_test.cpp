// Whole runs of Kelvora with TLP's own programs (1.5 of bookworm, 1.8 of
// trixie, 1.10 of sid) in the sandbox, against the fixture machine's kernel
// files: the release is found, its findings and its file are Kelvora's, the
// changes block agrees with what tlp-stat -c reports before and after, and
// the proof after tlp start is TLP's own word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/laptop.h"
#include "tlp/tlp_reference.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The version each package names itself by.
std::string fullVersion(const std::string& release) {
  if (release == "1.5") return "1.5.0";
  if (release == "1.8") return "1.8.0";
  return "1.10.2";
}

class WithRealTLP : public EndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!tlp::testutil::LoadTLPReference(GetParam())) GTEST_FAIL();
    EndToEnd::SetUp();
  }
  MachineOptions Options() const override {
    MachineOptions options = RealTLPOptions(GetParam());
    options.onBattery = onBattery_;
    if (!tlpConf_) {
      options.tlpConf.reset();
    } else if (!tlpConf_->empty()) {
      options.tlpConf = *tlpConf_;
    }
    options.tlpDropIns = dropIns_;
    return options;
  }
  // Makes the machine again with what the test has set.
  void Remake() {
    TearDown();
    EndToEnd::SetUp();
  }
  std::map<std::string, TLPStatSetting> TLPStat() const {
    ProgramResult stat = RunProgram(*sandbox_, {"tlp-stat", "-c"});
    EXPECT_TRUE(stat.exit.Success()) << stat.out << stat.err;
    return ParseTLPStatConfig(stat.out);
  }

  bool onBattery_ = false;
  std::optional<std::string> tlpConf_ = std::string();  // "": the package's template; nothing: no file
  std::map<std::string, std::string> dropIns_;
};

// A clean run: the release is found (1.5 has no --version: its own
// tlp-func-base tells), and TLP's own tlp-stat -c then reports every
// approved setting with the file's value.
TEST_P(WithRealTLP, ACleanRunEndsWithTLPUsingEveryApprovedSetting) {
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Body, HasSubstr("TLP release: " + fullVersion(GetParam())));
  EXPECT_THAT(r.out, HasSubstr("\nTLP now uses all "));
  EXPECT_THAT(r.out, Not(HasSubstr("does not use")));

  const auto used = TLPStat();
  const WrittenFile written = ParseWrittenFile(EtcFile("tlp.conf").value_or(""));
  ASSERT_FALSE(written.settings.empty());
  for (const auto& [key, value] : written.settings) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(used.contains(key));
    EXPECT_EQ(used.at(key).value, value);
    EXPECT_EQ(used.at(key).source, "/etc/tlp.conf");
  }
  EXPECT_THAT(r.out, HasSubstr("TLP now uses all " + std::to_string(written.settings.size()) + " approved settings."));
}

// A reply written for other releases: what the installed one does not know
// or has removed is flagged and left out (the file names it in a comment),
// the old name is written under its new one, and TLP then uses the rest.
TEST_P(WithRealTLP, SettingsTheReleaseDoesNotTakeAreFlaggedAndLeftOut) {
  StartService("release-findings");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  const std::string file = EtcFile("tlp.conf").value_or("");
  // Every release skips the comma, and refuses the threshold pair.
  EXPECT_THAT(r.out, HasSubstr("   - DISK_DEVICES = nvme0n1,sda: TLP skips this line"));
  EXPECT_THAT(file, HasSubstr("# left out: DISK_DEVICES=nvme0n1,sda"));
  EXPECT_THAT(file, HasSubstr("# left out: START_CHARGE_THRESH_BAT0=85"));
  // SCHED_POWERSAVE_ON_BAT went with 1.6.
  const bool removed = GetParam() != "1.5";
  EXPECT_EQ(r.out.find("   - SCHED_POWERSAVE_ON_BAT = 1: TLP no longer reads this setting: removed in 1.6") !=
                std::string::npos,
            removed)
      << r.out;
  EXPECT_EQ(file.find("# left out: SCHED_POWERSAVE_ON_BAT=1") != std::string::npos, removed) << file;
  // MEM_SLEEP_ON_BAT came with 1.6.
  const bool unknown = GetParam() == "1.5";
  EXPECT_EQ(r.out.find("   - MEM_SLEEP_ON_BAT = deep: TLP 1.5 does not know this setting: it came with 1.6\n") !=
                std::string::npos,
            unknown)
      << r.out;
  EXPECT_EQ(file.find("\nMEM_SLEEP_ON_BAT=deep\n") == std::string::npos, unknown) << file;
  EXPECT_THAT(r.out, HasSubstr("   - USB_BLACKLIST = 1111:2222: TLP reads it as USB_DENYLIST since 1.4\n"));
  EXPECT_THAT(file, HasSubstr("\nUSB_DENYLIST=1111:2222\n"));

  const auto used = TLPStat();
  EXPECT_EQ(used.at("USB_DENYLIST").value, "1111:2222");
  EXPECT_EQ(used.at("USB_DENYLIST").source, "/etc/tlp.conf");
  EXPECT_NE(used.at("DISK_DEVICES").value, "nvme0n1,sda");
  EXPECT_THAT(r.out, HasSubstr("\nTLP now uses all "));
}

// A hand-kept /etc/tlp.conf and /etc/tlp.d drop-ins: the changes block
// names, setting by setting, every value that tlp-stat -c reports as changed
// between before and after the run, with the old value's source where it is
// not the TLP file: the settings new to TLP, and, on 1.10, the defaults that
// come back with TLP_DISABLE_DEFAULTS=1 gone (1.5 and 1.8 know no such
// setting).
TEST_P(WithRealTLP, TheChangesBlockAgreesWithTLPStatBeforeAndAfter) {
  tlpConf_ =
      "# kept by hand\n"
      "TLP_DISABLE_DEFAULTS=1\n"
      "CPU_SCALING_GOVERNOR_ON_AC=performance\n"
      "CPU_ENERGY_PERF_POLICY_ON_AC=balance_power\n"
      "USB_DENYLIST=\"1234:5678\"\n";
  // TLP reads B.conf after a.conf (Perl's glob folds case), so the battery
  // governor in use is B.conf's.
  dropIns_ = {{"10-custom.conf", "WIFI_PWR_ON_AC=on\nSTART_CHARGE_THRESH_BAT0=75\n"},
              {"a.conf", "CPU_SCALING_GOVERNOR_ON_BAT=powersave\n"},
              {"B.conf", "CPU_SCALING_GOVERNOR_ON_BAT=performance\n"}};
  Remake();
  const auto before = TLPStat();
  StartService("good");
  Answers answers;
  answers.review = "n\ny";  // the hand-kept denylist and TLP_DISABLE_DEFAULTS are not kept
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  const auto after = TLPStat();

  const std::string heading = "\nEvery setting whose value TLP will use changes:\n";
  const std::size_t at = r.out.find(heading);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::map<std::string, std::string> shown;  // name -> the line
  for (std::size_t pos = at + heading.size(); pos < r.out.size() && r.out.compare(pos, 2, "  ") == 0;) {
    std::size_t nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos + 2, nl - pos - 2);
    shown[line.substr(0, line.find(':'))] = line;
    pos = nl + 1;
  }
  // An empty value configures nothing, as no value does.
  auto valueOf = [](const std::map<std::string, TLPStatSetting>& settings, const std::string& name) {
    return settings.contains(name) ? settings.at(name).value : std::string();
  };
  std::set<std::string> changed;
  for (const auto* side : {&before, &after}) {
    for (const auto& [name, setting] : *side) {
      if (valueOf(before, name) != valueOf(after, name)) changed.insert(name);
    }
  }
  std::set<std::string> shownNames;
  for (const auto& [name, line] : shown) shownNames.insert(name);
  EXPECT_EQ(shownNames, changed) << r.out;
  if (GetParam() == "1.10") {
    EXPECT_FALSE(before.contains("USB_AUTOSUSPEND"));
    EXPECT_THAT(shown["USB_AUTOSUSPEND"], HasSubstr(": (not set) \u2192 1"));
    EXPECT_GT(shownNames.size(), 40u);
  }
  // The values and sources, as TLP reported them.
  auto sourceOf = [](const TLPStatSetting& s) {
    return s.source == "defaults.conf" ? std::string("default") : s.source;
  };
  for (const auto& [name, line] : shown) {
    SCOPED_TRACE(line);
    if (!before.contains(name)) {
      EXPECT_THAT(line, HasSubstr(": (not set) \u2192 "));
    } else {
      const TLPStatSetting& old = before.at(name);
      EXPECT_THAT(line, HasSubstr(old.value));
      if (old.source != "/etc/tlp.conf") {
        EXPECT_THAT(line, HasSubstr("(" + sourceOf(old) + ")"));
      }
    }
    if (after.contains(name)) {
      if (after.at(name).source != "/etc/tlp.conf") {
        EXPECT_THAT(line.substr(line.find("\u2192")), HasSubstr("(" + sourceOf(after.at(name)) + ")"));
      }
      EXPECT_THAT(line, HasSubstr("\u2192 "));
      EXPECT_TRUE(line.find(after.at(name).value, line.find("\u2192")) != std::string::npos);
    } else {
      EXPECT_THAT(line, HasSubstr("(dropped)"));
    }
  }
  EXPECT_EQ(before.at("CPU_SCALING_GOVERNOR_ON_BAT").source, "/etc/tlp.d/B.conf");
  EXPECT_THAT(shown["CPU_SCALING_GOVERNOR_ON_BAT"], HasSubstr(": performance (/etc/tlp.d/B.conf) \u2192 "));
  // The drop-in's threshold stays where TLP takes it from.
  EXPECT_EQ(after.at("START_CHARGE_THRESH_BAT0").source, "/etc/tlp.d/10-custom.conf");
}

// Values as a model writes them, each held to what TLP then does: a
// threshold pair with one half out of range is left out whole (tlp-stat shows
// neither half from the file); USB IDs in upper case are written as sysfs
// writes them, and TLP keeps that device awake, while a word that is no USB
// ID is left out; intel_pstate's lack of guided is flagged; a stray pair of
// quotes is taken off.
TEST_P(WithRealTLP, ValuesAreWrittenAsTLPWillReadThem) {
  onBattery_ = true;
  Remake();
  // A Logitech receiver that may be suspended, as the kernel shows it.
  for (auto [rel, content] : std::initializer_list<std::pair<const char*, const char*>>{
           {"idVendor", "046d\n"}, {"idProduct", "c52b\n"}, {"busnum", "1\n"}, {"devnum", "2\n"},
           {"bDeviceClass", "00\n"}, {"power/control", "auto\n"}, {"power/autosuspend_delay_ms", "2000\n"}}) {
    machine_->WriteLayerFile(std::string("sys/bus/usb/devices/1-2/") + rel, content);
  }
  StartService("tlp-judgement");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  const std::string file = EtcFile("tlp.conf").value_or("");
  const WrittenFile written = ParseWrittenFile(file);
  const auto used = TLPStat();

  EXPECT_THAT(r.out, HasSubstr("   - START_CHARGE_THRESH_BAT0 = 100: TLP expects a whole number from 0 to 99; so TLP "
                               "skips the charge thresholds of BAT0\n"));
  EXPECT_THAT(r.out, HasSubstr("   - STOP_CHARGE_THRESH_BAT0 = 100: TLP skips the charge thresholds of BAT0: "
                               "START_CHARGE_THRESH_BAT0 is left out\n"));
  for (const char* key : {"START_CHARGE_THRESH_BAT0", "STOP_CHARGE_THRESH_BAT0"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(written.settings.contains(key)) << file;
    EXPECT_THAT(file, HasSubstr(std::string("# left out: ") + key + "=100"));
    EXPECT_TRUE(!used.contains(key) || used.at(key).source != "/etc/tlp.conf");
  }

  EXPECT_EQ(written.settings.at("USB_DENYLIST"), "046d:c52b");
  EXPECT_EQ(used.at("USB_DENYLIST").value, "046d:c52b");
  EXPECT_EQ(machine_->SysFile("bus/usb/devices/1-2/power/control"), "on\n");
  EXPECT_FALSE(written.settings.contains("USB_ALLOWLIST"));
  EXPECT_THAT(file, HasSubstr("# left out: USB_ALLOWLIST=logitech-receiver"));

  // 1.5 knows no operation mode at all; the later releases are told that
  // intel_pstate has none called guided.
  EXPECT_FALSE(written.settings.contains("CPU_DRIVER_OPMODE_ON_BAT"));
  EXPECT_THAT(r.out, HasSubstr(GetParam() == "1.5"
                                   ? "   - CPU_DRIVER_OPMODE_ON_BAT = guided: TLP 1.5 does not know this setting"
                                   : "   - CPU_DRIVER_OPMODE_ON_BAT = guided: this machine offers: active passive\n"));
  EXPECT_EQ(machine_->SysFile("devices/system/cpu/intel_pstate/status"), "active\n");

  EXPECT_EQ(written.settings.at("DISK_IOSCHED"), "mq-deadline");
  EXPECT_EQ(used.at("DISK_IOSCHED").value, "mq-deadline");
  EXPECT_THAT(r.out, HasSubstr("   - DISK_IOSCHED = \"mq-deadline\": written as mq-deadline: its enclosing quotes are "
                               "taken off\n"));
  EXPECT_THAT(r.out, HasSubstr("\nTLP now uses all " + std::to_string(written.settings.size()) + " approved settings."));
}

INSTANTIATE_TEST_SUITE_P(Releases, WithRealTLP, ::testing::ValuesIn(tlp::testutil::TLPReferenceReleases()), ReleaseTestName);

using WithRealTLP110 = WithRealTLP;

// TLP 1.10 reads /etc/tlp.conf alone: without one, that is the file written,
// and TLP uses it.
TEST_P(WithRealTLP110, WithoutATLPFileTheFileWrittenIsTheOneTLPReads) {
  tlpConf_.reset();
  Remake();
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_TRUE(EtcFile("tlp.conf").has_value());
  EXPECT_FALSE(EtcFile("default/tlp").has_value());
  EXPECT_THAT(r.out, HasSubstr("\nTLP now uses all "));
  EXPECT_EQ(TLPStat().at("TLP_ENABLE").source, "/etc/tlp.conf");
}

// An energy-performance file that refuses writes: TLP says nothing and
// tlp start succeeds, but the read-back names the setting the kernel did not
// take.
TEST_P(WithRealTLP110, AValueTheKernelDidNotTakeIsNamed) {
  onBattery_ = true;
  Remake();
  ShellResult locked = SandboxShell(*sandbox_,
                                    "for f in /sys/devices/system/cpu/cpu*/cpufreq/energy_performance_preference; do\n"
                                    "  mount --bind -o ro \"$f\" \"$f\" && mount -o remount,bind,ro \"$f\" || exit 1\n"
                                    "done");
  ASSERT_TRUE(locked.exit.Success()) << locked.out;
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("THE KERNEL DOES NOT REPORT THESE APPROVED VALUES:\n"
                               "  CPU_ENERGY_PERF_POLICY_ON_BAT: approved balance_power, the CPUs report "
                               "balance_performance\n"));
}

// TLP 1.10 reads no /etc/default/tlp: without an /etc/tlp.conf, the review
// says so, offers that file's settings with the keep question, and, kept,
// they go into the /etc/tlp.conf written, where TLP uses them.
TEST_P(WithRealTLP110, TheSettingsOfAnIgnoredDefaultFileAreOfferedAndKept) {
  tlpConf_.reset();
  Remake();
  const std::string old = "START_CHARGE_THRESH_BAT0=75\nSTOP_CHARGE_THRESH_BAT0=80\nUSB_DENYLIST=\"1234:5678\"\n";
  ASSERT_TRUE(sandbox_->WriteFile("/etc/default/tlp", old));
  StartService("good");
  Answers answers;
  answers.review = "\ny";
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("\n/etc/default/tlp sets these, which TLP no longer reads from that file; they are "
                               "kept in the new file unless you say no:\n"
                               "  START_CHARGE_THRESH_BAT0 = 75\n"
                               "  STOP_CHARGE_THRESH_BAT0 = 80\n"
                               "  USB_DENYLIST = 1234:5678\n"
                               "\nKeep the 3 settings of /etc/default/tlp listed above? (Y/n): "));
  EXPECT_THAT(EtcFile("tlp.conf").value_or(""), HasSubstr("\n# Kept from the previous configuration file:\n"
                                                          "START_CHARGE_THRESH_BAT0=75\n"));
  const auto used = TLPStat();
  for (const char* key : {"START_CHARGE_THRESH_BAT0", "STOP_CHARGE_THRESH_BAT0", "USB_DENYLIST"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(used.contains(key));
    EXPECT_EQ(used.at(key).source, "/etc/tlp.conf");
  }
  EXPECT_EQ(used.at("STOP_CHARGE_THRESH_BAT0").value, "80");
  EXPECT_EQ(machine_->SysFile("class/power_supply/BAT0/charge_control_end_threshold"), "80\n");
  EXPECT_THAT(r.out, HasSubstr("There was no /etc/tlp.conf before. To undo: rm /etc/tlp.conf && tlp start\n"));
  EXPECT_EQ(EtcFile("default/tlp"), old);
}

// A CPU without hwp_epp: TLP sets no energy-performance preference, and the
// read-back says so rather than blaming the kernel.
TEST_P(WithRealTLP110, APreferenceTLPDoesNotSetIsSaidToBeSo) {
  onBattery_ = true;
  Remake();
  std::string cpuinfo = testing::ReadWholeFile(machine_->Path("proc/cpuinfo"));
  for (std::size_t at; (at = cpuinfo.find(" hwp_epp")) != std::string::npos;) cpuinfo.erase(at, 8);
  machine_->WriteLayerFile("proc/cpuinfo", cpuinfo);  // in place: the file is bound over /proc/cpuinfo
  StartService("good");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(machine_->SysFile("devices/system/cpu/cpu0/cpufreq/energy_performance_preference"),
            "balance_performance\n");
  EXPECT_THAT(r.out, HasSubstr("  CPU_ENERGY_PERF_POLICY_ON_BAT: approved balance_power, the CPUs report "
                               "balance_performance: TLP sets none on a CPU without hwp_epp\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("did not take them")));
}

// On amd-pstate, guided is an operation mode: written, and TLP sets it.
TEST_P(WithRealTLP110, GuidedIsWrittenOnAmdPstate) {
  onBattery_ = true;
  Remake();
  std::error_code ec;
  std::filesystem::remove_all(machine_->Path("sys/devices/system/cpu/intel_pstate"), ec);
  machine_->WriteLayerFile("sys/devices/system/cpu/amd_pstate/status", "active\n");
  for (int cpu = 0; cpu < testing::LaptopProcessors; ++cpu) {
    machine_->WriteLayerFile("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_driver",
                             "amd-pstate-epp\n");
  }
  StartService("tlp-judgement");
  RunResult r = Run(Answers{});
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("CPU_DRIVER_OPMODE_ON_BAT = guided:")));
  EXPECT_EQ(ParseWrittenFile(EtcFile("tlp.conf").value_or("")).settings.at("CPU_DRIVER_OPMODE_ON_BAT"), "guided");
  EXPECT_EQ(TLPStat().at("CPU_DRIVER_OPMODE_ON_BAT").source, "/etc/tlp.conf");
  EXPECT_EQ(machine_->SysFile("devices/system/cpu/amd_pstate/status"), "guided\n");
}

INSTANTIATE_TEST_SUITE_P(Release110, WithRealTLP110, ::testing::Values("1.10"), ReleaseTestName);

}  // namespace
}  // namespace kelvora::e2e

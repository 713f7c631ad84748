// TLP's own programs, as Debian ships them in bookworm (1.5), trixie (1.8)
// and sid (1.10), run in the sandbox against the fixture machine's kernel
// files; and the stand-in `tlp` of the other runs held to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/laptop.h"
#include "tlp/tlp_reference.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;

// A hand-kept file and one drop-in, each holding settings the other does not.
const std::string handKept =
    "# kept by hand\n"
    "CPU_SCALING_GOVERNOR_ON_AC=powersave\n"
    "CPU_ENERGY_PERF_POLICY_ON_AC=balance_power\n"
    "PCIE_ASPM_ON_AC=powersave\n"
    "START_CHARGE_THRESH_BAT0=75\n"
    "STOP_CHARGE_THRESH_BAT0=80\n";
const std::string dropIn =
    "PLATFORM_PROFILE_ON_AC=low-power\n"
    "STOP_CHARGE_THRESH_BAT0=90\n";

class RealTLP : public EndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (!tlp::testutil::LoadTLPReference(GetParam())) GTEST_FAIL();
    EndToEnd::SetUp();
  }
  MachineOptions Options() const override {
    MachineOptions options = RealTLPOptions(GetParam());
    options.tlpConf = handKept;
    options.tlpDropIns["10-custom.conf"] = dropIn;
    return options;
  }

  // The fixture's kernel files that differ from what the machine started with.
  std::map<std::string, std::string> changedKernelFiles() const {
    std::map<std::string, std::string> changed;
    for (const auto& [rel, initial] : Machine::InitialSys()) {
      std::optional<std::string> now = rel.starts_with("proc/sys/") ? machine_->ProcSysFile(rel.substr(9))
                                                                     : machine_->SysFile(rel.substr(4));
      if (now != initial) changed[rel] = now.value_or("(gone)");
    }
    return changed;
  }
};

// tlp start applies the merged configuration to the fixture's kernel files
// and to nothing of the machine's (the fixture's teardown compares the
// machine's TLP files and power settings); tlp-stat -c then names each
// setting with the file and line it came from.
TEST_P(RealTLP, StartAppliesTheMergedConfigurationAndTLPStatNamesItsSources) {
  ProgramResult started = RunProgram(*sandbox_, {"tlp", "start"});
  ASSERT_TRUE(started.exit.Success()) << started.exit.Describe() << "\n" << started.out << started.err;
  EXPECT_THAT(started.out, HasSubstr("TLP started"));
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(machine_->Calls().front(), "tlp start");

  // What each release wrote: the same on all three for this machine, the
  // rest of TLP's defaults included.
  std::map<std::string, std::string> wrote = {
      {"proc/sys/kernel/nmi_watchdog", "0\n"},
      {"proc/sys/vm/dirty_expire_centisecs", "1500\n"},
      {"proc/sys/vm/dirty_writeback_centisecs", "1500\n"},
      {"sys/class/power_supply/BAT0/charge_control_start_threshold", "75\n"},
      {"sys/class/power_supply/BAT0/charge_control_end_threshold", "80\n"},
      {"sys/firmware/acpi/platform_profile", "low-power\n"},
      {"sys/module/pcie_aspm/parameters/policy", "powersave\n"},
  };
  for (int cpu = 0; cpu < ::kelvora::testing::LaptopProcessors; ++cpu) {
    std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
    wrote[dir + "scaling_governor"] = "powersave\n";
    wrote[dir + "energy_performance_preference"] = "balance_power\n";
  }
  EXPECT_EQ(changedKernelFiles(), wrote);
  // The machine's tools each release ran (stand-ins all): 1.5 looks for
  // acpi_call, 1.10 tells power-profiles-daemon's bus name of its profile.
  const std::map<std::string, std::vector<std::string>> ran = {
      {"1.5", {"modinfo acpi_call"}},
      {"1.8", {}},
      {"1.10",
       {"gdbus call -y -d org.freedesktop.UPower.PowerProfiles -o /org/freedesktop/UPower/PowerProfiles -m "
        "org.freedesktop.UPower.PowerProfiles.SyncProfile performance true"}},
  };
  EXPECT_EQ(machine_->ToolCalls(), ran.at(GetParam()));
  EXPECT_EQ(machine_->Syslog(), std::vector<std::string>{});  // no error, and no trace asked for

  ProgramResult stat = RunProgram(*sandbox_, {"tlp-stat", "-c"});
  ASSERT_TRUE(stat.exit.Success()) << stat.exit.Describe() << "\n" << stat.out << stat.err;
  EXPECT_THAT(stat.out, HasSubstr("+++ Configured Settings:"));
  auto used = ParseTLPStatConfig(stat.out);
  const std::map<std::string, TLPStatSetting> fromFiles = {
      {"CPU_SCALING_GOVERNOR_ON_AC", {"powersave", "/etc/tlp.conf", 2}},
      {"CPU_ENERGY_PERF_POLICY_ON_AC", {"balance_power", "/etc/tlp.conf", 3}},
      {"PCIE_ASPM_ON_AC", {"powersave", "/etc/tlp.conf", 4}},
      {"START_CHARGE_THRESH_BAT0", {"75", "/etc/tlp.conf", 5}},
      {"STOP_CHARGE_THRESH_BAT0", {"80", "/etc/tlp.conf", 6}},  // the drop-in's 90 is read first
      {"PLATFORM_PROFILE_ON_AC", {"low-power", "/etc/tlp.d/10-custom.conf", 1}},
  };
  std::map<std::string, TLPStatSetting> notDefaults;
  for (const auto& [name, setting] : used) {
    if (setting.source != "defaults.conf") notDefaults[name] = setting;
  }
  EXPECT_EQ(notDefaults, fromFiles) << stat.out;
  ASSERT_TRUE(used.contains("TLP_ENABLE")) << stat.out;
  EXPECT_EQ(used["TLP_ENABLE"].value, "1");
  EXPECT_EQ(used["TLP_ENABLE"].source, "defaults.conf");
}

// The sandbox shows TLP nothing of the machine: only the fixture's kernel
// files and the namespace's own /dev, /run and /var/lib/tlp, and on PATH only
// the harmless tools and the stand-ins. What TLP keeps there is gone with the
// sandbox.
TEST_P(RealTLP, TLPSeesOnlyTheFixtureAndKeepsItsStateInTheNamespace) {
  ProgramResult started = RunProgram(*sandbox_, {"tlp", "start"});
  ASSERT_TRUE(started.exit.Success()) << started.out << started.err;
  const std::vector<std::string> reachers = {"hdparm", "iw", "ethtool", "udevadm", "modprobe", "rfkill", "systemctl",
                                             "logger"};
  std::string script =
      "ls /dev | tr '\\n' ' '; echo\n"
      "ls /sys | tr '\\n' ' '; echo\n"
      "ls /usr/sbin | wc -l\n"
      "cat /sys/class/power_supply/AC/online /proc/sys/vm/laptop_mode\n"
      "test -s /run/tlp/run.conf && echo run-conf\n"
      "stat -f -c %T /run /var/lib/tlp\n"
      "PATH=" + sandbox_->BinDir() + "\n";
  std::string found;
  for (const std::string& tool : reachers) {
    script += "command -v " + tool + "\n";
    found += sandbox_->BinDir() + "/" + tool + "\n";
  }
  ShellResult seen = SandboxShell(*sandbox_, script);
  ASSERT_TRUE(seen.exit.Success()) << seen.out;
  EXPECT_EQ(seen.out,
            "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
            "block class devices firmware module \n"
            "0\n"
            "1\n0\n"
            "run-conf\n"
            "tmpfs\ntmpfs\n" + found);
  for (const std::string& tool : RealTLPStandIns()) {
    std::string text = ::kelvora::testing::ReadFileOrEmpty(sandbox_->BinDir() + "/" + tool);
    EXPECT_THAT(text, HasSubstr(tool == "logger" ? "syslog.log'" : "tools.log'"))
        << tool << " is not a recording stand-in";
  }
}

// With the adapter offline, TLP applies the _ON_BAT settings.
class RealTLPOnBattery : public RealTLP {
 protected:
  MachineOptions Options() const override {
    MachineOptions options = RealTLPOptions(GetParam());
    options.tlpConf = "CPU_SCALING_GOVERNOR_ON_AC=performance\nCPU_SCALING_GOVERNOR_ON_BAT=powersave\n"
                      "PCIE_ASPM_ON_BAT=powersupersave\n";
    options.onBattery = true;
    return options;
  }
};

TEST_P(RealTLPOnBattery, StartAppliesTheBatterySettings) {
  ProgramResult started = RunProgram(*sandbox_, {"tlp", "start"});
  ASSERT_TRUE(started.exit.Success()) << started.out << started.err;
  EXPECT_THAT(started.out, ::testing::ContainsRegex("in battery mode|/BAT")) << started.out;
  EXPECT_EQ(machine_->SysFile("devices/system/cpu/cpu0/cpufreq/scaling_governor"), "powersave\n");
  EXPECT_EQ(machine_->SysFile("module/pcie_aspm/parameters/policy"), "powersupersave\n");
}

INSTANTIATE_TEST_SUITE_P(Releases, RealTLPOnBattery, ::testing::ValuesIn(tlp::testutil::TLPReferenceReleases()),
                         ReleaseTestName);
INSTANTIATE_TEST_SUITE_P(Releases, RealTLP, ::testing::ValuesIn(tlp::testutil::TLPReferenceReleases()), ReleaseTestName);

// The stand-in `tlp` of the other runs answers --version byte for byte as the
// real release does, and the stand-in tlp-func-base holds that release's own
// version line.
using StandInTLP = EndToEnd;

TEST_F(StandInTLP, AnswersVersionAsTheRealReleases) {
  auto refs = tlp::testutil::LoadTLPReferences();
  ASSERT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref.version);
    std::string base = ref.Read("usr/share/tlp/tlp-func-base");
    const std::string prefix = "\nreadonly TLPVER=\"";
    size_t at = base.find(prefix);
    ASSERT_NE(at, std::string::npos);
    const std::string line = base.substr(at + 1, base.find('\n', at + 1) - at - 1);  // readonly TLPVER="1.5.0"
    const std::string release = line.substr(prefix.size() - 1, line.size() - prefix.size());

    Machine real(programs_, RealTLPOptions(ref.name));
    auto realSandbox = Sandbox::Make(real.Layer(), real.Sandboxing());
    ASSERT_TRUE(realSandbox) << realSandbox.error().Text();
    ProgramResult want = RunProgram(*realSandbox, {"tlp", "--version"});

    MachineOptions options;
    options.tlpRelease = release;
    options.tlpFuncBase = true;
    Machine standIn(programs_, options);
    auto standInSandbox = Sandbox::Make(standIn.Layer(), standIn.Sandboxing());
    ASSERT_TRUE(standInSandbox) << standInSandbox.error().Text();
    ProgramResult got = RunProgram(*standInSandbox, {"tlp", "--version"});

    EXPECT_EQ(got.exit.Describe(), want.exit.Describe());
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    auto funcBase = standInSandbox->ReadFile("/usr/share/tlp/tlp-func-base");
    ASSERT_TRUE(funcBase);
    EXPECT_THAT(*funcBase, HasSubstr("\n" + line + "\n"));
  }
}

}  // namespace
}  // namespace kelvora::e2e

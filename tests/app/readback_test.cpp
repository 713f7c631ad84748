/*
 * Checks the text that lists settings on which the kernel disagrees, and the reading of the
 * kernel's power state. ReadKernelPowerState takes a root directory, so the tests lay out small
 * trees of sys and proc files in a temporary directory and compare the state returned. It reads
 * the files anew on each call: some tests change a file and call it again.
 */
#include "app/readback.h"

#include "system/kernel_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tuple>

#include "support/test_support.h"

namespace kelvora::app {
namespace {

// The block names TLP's own report, which alone tells what TLP set and why.
TEST(KernelMismatchBlockTest, NamesTLPsOwnReport) {
  const std::string block = KernelMismatchBlock({"X: approved 1, the kernel reports 2"});
  EXPECT_NE(block.find("  X: approved 1, the kernel reports 2\n"), std::string::npos);
  EXPECT_EQ(block.find("hardware"), std::string::npos);
  EXPECT_NE(block.find("tlp-stat -p"), std::string::npos);
  // Nothing to report gives an empty string, without even a heading.
  EXPECT_EQ(KernelMismatchBlock({}), "");
}

TEST(KernelPowerStateTest, ReadFromSys) {
  testing::TempDir root;
  // cpu0 has only a governor and cpu1 only a preference, so each of the two maps must end up with
  // one entry: a file that is missing adds none.
  root.WriteFile("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  root.WriteFile("sys/devices/system/cpu/cpu1/cpufreq/energy_performance_preference", "power\n");
  root.WriteFile("sys/devices/system/cpu/cpufreq/policy0/scaling_governor", "schedutil\n");  // not a CPU
  // The kernel lists all policies and puts the active one in brackets, so "powersave" has to be
  // picked out of the line.
  root.WriteFile("sys/module/pcie_aspm/parameters/policy", "default performance [powersave] powersupersave\n");
  root.WriteFile("sys/class/power_supply/AC/type", "Mains\n");
  root.WriteFile("sys/class/power_supply/AC/online", "1\n");
  root.WriteFile("sys/devices/platform/huawei-wmi/charge_control_thresholds", "70 90\n");
  types::PowerFacts facts;
  types::BatteryCareInfo bat;
  bat.Name = bat.TLPName = "BAT0";
  bat.Thresholds = true;
  // One file serves both thresholds: "70 90" is split into start 70 and stop 90. The path is given
  // as on a real system, from /sys on, and is looked up below the temporary root.
  bat.StartFile = bat.StopFile = "/sys/devices/platform/huawei-wmi/charge_control_thresholds";
  facts.Batteries = {bat};
  system::KernelPowerState state = system::ReadKernelPowerState(facts, root.Root());
  EXPECT_EQ(state.Governors, (std::map<std::string, std::string>{{"cpu0", "powersave"}}));
  EXPECT_EQ(state.EnergyPerfPreferences, (std::map<std::string, std::string>{{"cpu1", "power"}}));
  EXPECT_EQ(state.ASPMPolicy, "powersave");
  EXPECT_EQ(state.OnAC, true);
  EXPECT_EQ(state.Thresholds.at("BAT0"), (std::pair<std::string, std::string>{"70", "90"}));
  EXPECT_EQ(state.NoEnergyPerfPolicy, "");  // no driver TLP sets it through
  EXPECT_TRUE(state.Charge.empty());
  root.WriteFile("sys/class/power_supply/BAT0/capacity", "87\n");
  EXPECT_EQ(system::ReadKernelPowerState(facts, root.Root()).Charge,
            (std::map<std::string, std::string>{{"BAT0", "87"}}));
}

// On AC when any mains supply is online, whichever the directory lists last,
// by the one rule of system/ (AdaptersTest).
TEST(KernelPowerStateTest, AnyMainsSupplyOnlineIsOnAC) {
  // The online states of two mains supplies and the expected answer. With 1 and 0 as well as 0 and
  // 1 the answer is true, so neither the first nor the last supply read may decide alone.
  for (const auto& [first, second, onAC] :
       {std::tuple{"1", "0", true}, std::tuple{"0", "1", true}, std::tuple{"0", "0", false}}) {
    SCOPED_TRACE(std::string(first) + second);
    testing::TempDir root;
    for (const auto& [name, online] : {std::pair{"AC", first}, std::pair{"USBC", second}}) {
      root.WriteFile(std::string("sys/class/power_supply/") + name + "/type", "Mains\n");
      root.WriteFile(std::string("sys/class/power_supply/") + name + "/online", std::string(online) + "\n");
    }
    EXPECT_EQ(system::ReadKernelPowerState({}, root.Root()).OnAC, onAC);
  }
  // A USB Power Delivery source counts as TLP counts it; with no adapter
  // that tells, the power source is unknown.
  testing::TempDir usbc;
  usbc.WriteFile("sys/class/power_supply/ucsi-source-psy-USBC000:001/type", "USB\n");
  // The brackets mark the type in use: PD counts as an adapter. Further down [SDP] does not, and
  // the answer is then nullopt rather than false, although online still reads 0.
  usbc.WriteFile("sys/class/power_supply/ucsi-source-psy-USBC000:001/usb_type", "C [PD] PD_PPS\n");
  usbc.WriteFile("sys/class/power_supply/ucsi-source-psy-USBC000:001/online", "1\n");
  EXPECT_EQ(system::ReadKernelPowerState({}, usbc.Root()).OnAC, true);
  usbc.WriteFile("sys/class/power_supply/ucsi-source-psy-USBC000:001/online", "0\n");
  EXPECT_EQ(system::ReadKernelPowerState({}, usbc.Root()).OnAC, false);
  usbc.WriteFile("sys/class/power_supply/ucsi-source-psy-USBC000:001/usb_type", "[SDP] DCP\n");
  EXPECT_EQ(system::ReadKernelPowerState({}, usbc.Root()).OnAC, std::nullopt);
}

// TLP sets an energy-performance preference through intel_pstate only on a
// CPU whose flags name hwp_epp, and through amd-pstate only in its active
// mode.
TEST(KernelPowerStateTest, WhetherTLPSetsAnEnergyPerformancePreference) {
  struct Case {
    const char* name;
    const char* driverFile;
    const char* driverText;
    const char* flags;
    // The reason why TLP sets no preference; empty when it can.
    const char* want;
  };
  // The flag must match in full, as "hwp" alone is not enough. The active amd-pstate row lacks
  // hwp_epp and still expects no reason, so the flag matters for intel_pstate only.
  const Case cases[] = {
      {"intel_pstate with hwp_epp", "intel_pstate/status", "active\n", "flags\t: fpu hwp hwp_epp\n", ""},
      {"intel_pstate without", "intel_pstate/status", "active\n", "flags\t: fpu hwp\n",
       "TLP sets none on a CPU without hwp_epp"},
      {"amd-pstate active", "amd_pstate/status", "active\n", "flags\t: fpu\n", ""},
      {"amd-pstate passive", "amd_pstate/status", "passive\n", "flags\t: fpu\n",
       "TLP sets none while amd-pstate is not in its active mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    root.WriteFile(std::string("sys/devices/system/cpu/") + c.driverFile, c.driverText);
    root.WriteFile("proc/cpuinfo", std::string("processor\t: 0\n") + c.flags);
    EXPECT_EQ(system::ReadKernelPowerState({}, root.Root()).NoEnergyPerfPolicy, c.want);
  }
}

}  // namespace
}  // namespace kelvora::app

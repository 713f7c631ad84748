#include "tlp/machine_knobs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvora::tlp {
namespace {

// The approved values of the power source in effect, against what the
// kernel reports: translated policy words, numbers passed over, thresholds
// whatever the source, and nothing for what the kernel does not tell.
TEST(KernelMismatchesTest, ValuesOfThePowerSourceInEffect) {
  types::KernelPowerState state;
  state.OnAC = false;
  state.Governors = {{"cpu0", "powersave"}, {"cpu1", "performance"}};
  state.EnergyPerfPreferences = {{"cpu0", "balance_performance"}};
  state.PlatformProfile = "balanced";
  state.ASPMPolicy = "default";
  state.Thresholds = {{"BAT0", {"75", "100"}}};
  const types::StringMap approved = {
      {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
      {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},     // not in effect
      {"CPU_ENERGY_PERF_POLICY_ON_BAT", "powersave"},    // written as power
      {"CPU_ENERGY_PERF_POLICY_ON_AC", "power"},         // not in effect
      {"PLATFORM_PROFILE_ON_BAT", "balanced"},
      {"PCIE_ASPM_ON_BAT", "powersupersave"},
      {"START_CHARGE_THRESH_BAT0", "75"},
      {"STOP_CHARGE_THRESH_BAT0", "80"},
      {"START_CHARGE_THRESH_BAT1", "75"},                // no such battery known
  };
  EXPECT_EQ(KernelMismatches(approved, state),
            (std::vector<std::string>{
                "CPU_ENERGY_PERF_POLICY_ON_BAT: approved powersave, the CPU reports balance_performance",
                "CPU_SCALING_GOVERNOR_ON_BAT: approved powersave, the CPUs report performance",
                "PCIE_ASPM_ON_BAT: approved powersupersave, the kernel reports default",
                "STOP_CHARGE_THRESH_BAT0: approved 80, the battery reports 100",
            }));
  // On AC the _ON_AC values count, and numbers are the kernel's own.
  state.OnAC = true;
  EXPECT_EQ(KernelMismatches({{"CPU_ENERGY_PERF_POLICY_ON_AC", "128"}, {"CPU_SCALING_GOVERNOR_ON_AC", "powersave"}},
                             state),
            (std::vector<std::string>{"CPU_SCALING_GOVERNOR_ON_AC: approved powersave, the CPUs report performance"}));
  // Where TLP is known to set no preference, the line says so.
  state.NoEnergyPerfPolicy = "TLP sets none on a CPU without hwp_epp";
  EXPECT_EQ(KernelMismatches({{"CPU_ENERGY_PERF_POLICY_ON_AC", "power"}}, state),
            (std::vector<std::string>{"CPU_ENERGY_PERF_POLICY_ON_AC: approved power, the CPU reports "
                                      "balance_performance: TLP sets none on a CPU without hwp_epp"}));
  // Unknown power source, unknown values: nothing to say.
  EXPECT_TRUE(KernelMismatches(approved, types::KernelPowerState{}).empty());
}

}  // namespace
}  // namespace kelvora::tlp

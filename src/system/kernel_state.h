// What the kernel reports now for the knobs TLP sets, read back after TLP has
// applied a configuration: the governor and energy-performance preference of
// every CPU, the platform profile, the PCIe ASPM policy in effect, each
// battery's charge thresholds, and whether the machine runs on AC. A file
// that is missing or unreadable leaves its value unknown (empty).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "types/types.h"

namespace kelvora::system {

struct KernelPowerState {
  std::optional<bool> OnAC;
  std::map<std::string, std::string> Governors;              // "cpu0" -> "powersave"
  std::map<std::string, std::string> EnergyPerfPreferences;  // "cpu0" -> "balance_power"
  std::string PlatformProfile;
  std::string ASPMPolicy;  // the policy in brackets
  // By the battery's TLP name ("BAT0"): the start and stop levels as the
  // kernel reports them.
  std::map<std::string, std::pair<std::string, std::string>> Thresholds;
  // Why TLP sets no energy-performance preference on this CPU, as TLP decides
  // it (intel_pstate without the hwp_epp flag, amd-pstate not in its active
  // mode); empty when it sets one, or when that is not known.
  std::string NoEnergyPerfPolicy;
  // By the battery's TLP name: its charge in percent, as "capacity" tells.
  std::map<std::string, std::string> Charge;
};

// `root` prefixes every path read; only tests set it. `facts` names the
// batteries' threshold files.
KernelPowerState ReadKernelPowerState(const types::PowerFacts& facts, const std::string& root = "");

}  // namespace kelvora::system

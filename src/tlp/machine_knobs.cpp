#include "tlp/machine_knobs.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "tlp/catalog.h"
#include "tlp/config_file.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

using types::KernelPowerState;
using types::PowerFacts;

// What a setting concerns on the machine.
enum class Concerns {
  OfferedValue,     // one of the values the machine offers, which the kernel reports back
  DriverMode,       // the CPU driver's operation mode
  ChargeThreshold,  // a battery's start or stop level
  DiskPower,        // the power management of rotational SATA disks
};

struct Knob {
  std::string_view stem;  // the settings whose names begin with it
  Concerns concerns;
  // For an offered value: what the machine offers; what the kernel reports
  // per CPU, or as one value and by whom; why TLP set none, where the kernel
  // state tells; and whether the value is compared in the kernel's words
  // (KernelEnergyPolicy), not as written.
  const std::vector<std::string> PowerFacts::* offered = nullptr;
  const std::map<std::string, std::string> KernelPowerState::* perCPU = nullptr;
  const std::string KernelPowerState::* reported = nullptr;
  std::string_view reporter = {};
  const std::string KernelPowerState::* whyNone = nullptr;
  bool policyWords = false;
};

// The table: a setting, the fact of the machine and the kernel value it
// concerns.
constexpr Knob knobs[] = {
    {.stem = "CPU_SCALING_GOVERNOR_ON_",
     .concerns = Concerns::OfferedValue,
     .offered = &PowerFacts::Governors,
     .perCPU = &KernelPowerState::Governors},
    {.stem = "CPU_ENERGY_PERF_POLICY_ON_",
     .concerns = Concerns::OfferedValue,
     .offered = &PowerFacts::EnergyPerfPreferences,
     .perCPU = &KernelPowerState::EnergyPerfPreferences,
     .whyNone = &KernelPowerState::NoEnergyPerfPolicy,
     .policyWords = true},
    {.stem = "CPU_DRIVER_OPMODE_ON_", .concerns = Concerns::DriverMode},
    {.stem = "PLATFORM_PROFILE_ON_",
     .concerns = Concerns::OfferedValue,
     .offered = &PowerFacts::PlatformProfiles,
     .reported = &KernelPowerState::PlatformProfile,
     .reporter = "the platform reports "},
    {.stem = "PCIE_ASPM_ON_",
     .concerns = Concerns::OfferedValue,
     .offered = &PowerFacts::ASPMPolicies,
     .reported = &KernelPowerState::ASPMPolicy,
     .reporter = "the kernel reports "},
    {.stem = "START_CHARGE_THRESH_", .concerns = Concerns::ChargeThreshold},
    {.stem = "STOP_CHARGE_THRESH_", .concerns = Concerns::ChargeThreshold},
    {.stem = "DISK_APM_LEVEL_ON_", .concerns = Concerns::DiskPower},
    {.stem = "DISK_SPINDOWN_TIMEOUT_ON_", .concerns = Concerns::DiskPower},
};

const Knob* knobOf(std::string_view key) {
  for (const Knob& knob : knobs) {
    if (key.starts_with(knob.stem)) return &knob;
  }
  return nullptr;
}

// The value as the kernel names it; nothing for one it takes as it is (an
// energy-performance number).
std::optional<std::string> kernelWord(const Knob& knob, const std::string& value) {
  if (!knob.policyWords) return value;
  if (auto policy = KernelEnergyPolicy(value)) return std::string(*policy);
  return std::nullopt;
}

// The battery a threshold setting names: "BAT0" of START_CHARGE_THRESH_BAT0.
std::string batteryOf(const std::string& key) { return key.substr(key.rfind('_') + 1); }

// The operation modes of a CPU driver: those its status file takes; none when the
// driver is not known to have any.
std::vector<std::string> driverModes(std::string_view driver) {
  // intel_cpufreq is intel_pstate in its passive mode.
  if (driver == "intel_pstate" || driver == "intel_cpufreq") return {"active", "passive"};
  if (driver.starts_with("amd-pstate")) return {"active", "passive", "guided"};
  return {};
}

bool offers(const std::vector<std::string>& offered, std::string_view value) {
  return std::find(offered.begin(), offered.end(), value) != offered.end();
}

std::optional<Finding> notOffered(const std::string& key, const std::vector<std::string>& offered) {
  return Finding{key, FindingKind::UnacceptedValue, "this machine offers: " + utils::Join(offered, " "), {}, {}};
}

std::optional<Finding> thresholdOnMachine(const PowerFacts& power, const std::string& key) {
  const std::string battery = batteryOf(key);
  for (const types::BatteryCareInfo& b : power.Batteries) {
    if (b.TLPName != battery) continue;
    if (b.Thresholds == false) {
      return Finding{key, FindingKind::UnacceptedValue, "battery " + b.Name + " has no charge thresholds to set", {}, {}};
    }
    return std::nullopt;
  }
  // Batteries known, none of them this one.
  if (!power.Batteries.empty()) {
    return Finding{key, FindingKind::UnacceptedValue, "this machine has no battery " + battery, {}, {}};
  }
  return std::nullopt;
}

std::optional<Finding> diskPowerOnMachine(const types::HardwareInfo& hardware, const std::string& key) {
  const auto& disks = hardware.StorageDevices;
  // Every disk known to be solid state or on another bus than SATA.
  const bool noneTakesIt = !disks.empty() && std::all_of(disks.begin(), disks.end(), [](const types::StorageInfo& d) {
    return !d.Rotational || (!d.Bus.empty() && d.Bus != "sata");
  });
  if (noneTakesIt) {
    return Finding{key, FindingKind::Note, "no effect here: no disk of this machine is a rotational SATA disk", {}, {}};
  }
  return std::nullopt;
}

// "the CPU reports x", or "the CPUs report x y" for the values the CPUs
// report besides the approved one.
std::string cpusReport(const std::map<std::string, std::string>& perCPU, const std::string& want) {
  std::set<std::string> others;
  for (const auto& [cpu, value] : perCPU) {
    if (value != want) others.insert(value);
  }
  if (others.empty()) return {};
  std::vector<std::string> shown(others.begin(), others.end());
  return (perCPU.size() == 1 ? "the CPU reports " : "the CPUs report ") + utils::Join(shown, " ");
}

// What the kernel reports for an offered value other than `want`, and why
// TLP set none where that is known; empty when it reports `want` or nothing.
std::string offeredValueReport(const Knob& knob, const KernelPowerState& state, const std::string& want) {
  if (knob.perCPU != nullptr) {
    std::string report = cpusReport(state.*knob.perCPU, want);
    if (!report.empty() && knob.whyNone != nullptr && !(state.*knob.whyNone).empty()) {
      report += ": " + state.*knob.whyNone;
    }
    return report;
  }
  const std::string& reported = state.*knob.reported;
  return reported.empty() || reported == want ? std::string() : std::string(knob.reporter) + reported;
}

std::string thresholdReport(const KernelPowerState& state, const std::string& key, const std::string& value) {
  auto battery = state.Thresholds.find(batteryOf(key));
  if (battery == state.Thresholds.end()) return {};
  const std::string& reported = key.starts_with("START_") ? battery->second.first : battery->second.second;
  return reported.empty() || reported == value ? std::string() : "the battery reports " + reported;
}

}  // namespace

std::optional<Finding> CheckOnMachine(const types::SystemInfo& machine, const std::string& key,
                                      const std::string& value) {
  const Knob* knob = value.empty() ? nullptr : knobOf(key);
  if (knob == nullptr) return std::nullopt;
  switch (knob->concerns) {
    case Concerns::OfferedValue: {
      const std::vector<std::string>& offered = machine.Power.*knob->offered;
      const std::optional<std::string> word = kernelWord(*knob, value);
      if (word && !offered.empty() && !offers(offered, *word)) return notOffered(key, offered);
      return std::nullopt;
    }
    case Concerns::DriverMode: {
      const std::vector<std::string> modes = driverModes(machine.Power.CPUDriver);
      if (!modes.empty() && !offers(modes, value)) return notOffered(key, modes);
      return std::nullopt;
    }
    case Concerns::ChargeThreshold:
      return thresholdOnMachine(machine.Power, key);
    case Concerns::DiskPower:
      return diskPowerOnMachine(machine.Hardware, key);
  }
  return std::nullopt;
}

std::vector<std::string> KernelMismatches(const types::StringMap& approved, const KernelPowerState& state) {
  std::vector<std::string> lines;
  // The settings of the power source in effect; none when it is not known.
  const std::string source = !state.OnAC ? std::string() : *state.OnAC ? "_ON_AC" : "_ON_BAT";
  for (const auto& [key, value] : approved) {
    const Knob* knob = value.empty() ? nullptr : knobOf(key);
    if (knob == nullptr) continue;
    std::string report;
    if (knob->concerns == Concerns::ChargeThreshold) {
      report = thresholdReport(state, key, value);
    } else if (knob->concerns == Concerns::OfferedValue && !source.empty() && key.ends_with(source)) {
      if (auto word = kernelWord(*knob, value)) report = offeredValueReport(*knob, state, *word);
    }
    if (!report.empty()) lines.push_back(OneLine(key) + ": approved " + OneLine(value) + ", " + report);
  }
  return lines;
}

}  // namespace kelvora::tlp

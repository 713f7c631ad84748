#include "app/readback.h"

#include <set>
#include <string_view>

#include "tlp/catalog.h"
#include "tlp/config_file.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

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

}  // namespace

std::vector<std::string> KernelMismatches(const types::StringMap& approved, const system::KernelPowerState& state) {
  std::vector<std::string> lines;
  const std::string source = !state.OnAC ? std::string() : *state.OnAC ? "_ON_AC" : "_ON_BAT";
  auto line = [&lines](const std::string& key, const std::string& value, const std::string& report) {
    if (!report.empty()) lines.push_back(tlp::OneLine(key) + ": approved " + tlp::OneLine(value) + ", " + report);
  };
  for (const auto& [key, value] : approved) {
    if (value.empty()) continue;
    const bool inEffect = !source.empty() && key.ends_with(source);
    if (inEffect && key.starts_with("CPU_SCALING_GOVERNOR_ON_")) {
      line(key, value, cpusReport(state.Governors, value));
    } else if (inEffect && key.starts_with("CPU_ENERGY_PERF_POLICY_ON_")) {
      if (auto policy = tlp::KernelEnergyPolicy(value)) {
        std::string report = cpusReport(state.EnergyPerfPreferences, std::string(*policy));
        if (!report.empty() && !state.NoEnergyPerfPolicy.empty()) report += ": " + state.NoEnergyPerfPolicy;
        line(key, value, report);
      }
    } else if (inEffect && key.starts_with("PLATFORM_PROFILE_ON_") && !state.PlatformProfile.empty() &&
               state.PlatformProfile != value) {
      line(key, value, "the platform reports " + state.PlatformProfile);
    } else if (inEffect && key.starts_with("PCIE_ASPM_ON_") && !state.ASPMPolicy.empty() && state.ASPMPolicy != value) {
      line(key, value, "the kernel reports " + state.ASPMPolicy);
    } else if (key.starts_with("START_CHARGE_THRESH_") || key.starts_with("STOP_CHARGE_THRESH_")) {
      auto battery = state.Thresholds.find(key.substr(key.rfind('_') + 1));
      if (battery == state.Thresholds.end()) continue;
      const std::string& reported = key.starts_with("START_") ? battery->second.first : battery->second.second;
      if (!reported.empty() && reported != value) line(key, value, "the battery reports " + reported);
    }
  }
  return lines;
}

std::string KernelMismatchBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string block = "\n\u26a0\ufe0f  THE KERNEL DOES NOT REPORT THESE APPROVED VALUES:\n";
  for (const std::string& l : lines) block += "  " + l + "\n";
  // Whether TLP wrote a value and the kernel refused it, or TLP left it
  // alone, only TLP can tell.
  return block + "What TLP set, and why it set no other value, TLP's own report tells: tlp-stat -p (processor), "
                 "tlp-stat -b (battery).\n";
}

}  // namespace kelvora::app

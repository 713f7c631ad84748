#include "system/kernel_state.h"

#include <sys/stat.h>

#include <string_view>

#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

constexpr std::string_view platformProfilePath = "/sys/firmware/acpi/platform_profile";

// The file's first line without blanks around it; "" when there is none.
std::string firstLine(const std::string& path) {
  return std::string(utils::TrimSpace(firstLineOf(path).value_or("")));
}

bool isCPUName(std::string_view name) { return name.starts_with("cpu") && utils::AllDigits(name.substr(3)); }

bool isDir(const std::string& path) {
  auto info = utils::StatFile(path);
  return info && *info && S_ISDIR((*info)->Mode);
}

// TLP sets the preference through intel_pstate only when a "flags" line of
// /proc/cpuinfo names hwp_epp, through amd-pstate only in its active mode.
std::string noEnergyPerfPolicy(const std::string& root) {
  const std::string cpu = root + std::string(CPUDir);
  if (isDir(cpu + "/intel_pstate")) {
    bool epp = false;
    utils::ForEachLine(utils::ReadFileContent(root + "/proc/cpuinfo").value_or(""), [&epp](std::string_view line) {
      epp = epp || (line.starts_with("flags") && line.find("hwp_epp", 6) != std::string_view::npos);
    });
    return epp ? std::string() : "TLP sets none on a CPU without hwp_epp";
  }
  if (isDir(cpu + "/amd_pstate") && firstLine(cpu + "/amd_pstate/status") != "active") {
    return "TLP sets none while amd-pstate is not in its active mode";
  }
  return {};
}

}  // namespace

KernelPowerState ReadKernelPowerState(const types::PowerFacts& facts, const std::string& root) {
  KernelPowerState state;
  if (auto cpus = utils::ListDir(root + std::string(CPUDir))) {
    for (const utils::DirEntry& entry : *cpus) {
      if (!isCPUName(entry.Name)) continue;
      const std::string freq = root + std::string(CPUDir) + "/" + entry.Name + "/cpufreq/";
      if (std::string g = firstLine(freq + "scaling_governor"); !g.empty()) state.Governors[entry.Name] = g;
      if (std::string e = firstLine(freq + "energy_performance_preference"); !e.empty()) {
        state.EnergyPerfPreferences[entry.Name] = e;
      }
    }
  }
  state.NoEnergyPerfPolicy = noEnergyPerfPolicy(root);
  state.PlatformProfile = firstLine(root + std::string(platformProfilePath));
  // "default performance [powersave] powersupersave": the one in brackets.
  const std::string aspm = firstLine(root + std::string(ASPMPolicyPath));
  if (std::size_t open = aspm.find('['), close = aspm.find(']'); open != std::string::npos && close > open) {
    state.ASPMPolicy = aspm.substr(open + 1, close - open - 1);
  }
  state.OnAC = readAdapters(root).OnMains();
  for (const types::BatteryCareInfo& b : facts.Batteries) {
    if (b.TLPName.empty() || b.Thresholds != true) continue;
    std::string start = b.StartFile.empty() ? std::string() : firstLine(root + b.StartFile);
    std::string stop = firstLine(root + b.StopFile);
    // One file for both levels: "75 80".
    if (b.StartFile == b.StopFile && !b.StartFile.empty()) {
      std::vector<std::string_view> both = utils::Fields(stop);
      start = both.size() == 2 ? std::string(both[0]) : std::string();
      stop = both.size() == 2 ? std::string(both[1]) : std::string();
    }
    state.Thresholds[b.TLPName] = {start, stop};
    if (std::string charge = firstLine(root + std::string(PowerSupplyDir) + "/" + b.Name + "/capacity"); !charge.empty()) {
      state.Charge[b.TLPName] = charge;
    }
  }
  return state;
}

}  // namespace kelvora::system

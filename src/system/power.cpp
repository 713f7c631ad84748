// What the kernel offers for the knobs TLP sets: the CPU frequency driver and
// the governors and energy-performance preferences it takes, the platform
// profiles, the PCIe ASPM policies, each battery's charge thresholds, and
// whether there is Wi-Fi. Every list is what the kernel writes in its file, in
// its order; a file that is missing or unreadable leaves its fact unknown.
// Also the power supplies as TLP sees them: the machine's batteries, and the
// adapters that decide whether it runs on mains.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

constexpr std::string_view platformProfileChoicesPath = "/sys/firmware/acpi/platform_profile_choices";
constexpr std::string_view netDir = "/sys/class/net";
constexpr std::string_view smapiDir = "/sys/devices/platform/smapi";
constexpr std::string_view thinkpadACPIDir = "/sys/devices/platform/thinkpad_acpi";
constexpr std::string_view acpiCallPath = "/proc/acpi/call";

// Power supplies that TLP passes over, wherever the text stands in the name:
// the batteries of mice, keyboards and game pads, whose names may hold the
// device's address, and chargers of smart batteries.
constexpr std::array<std::string_view, 3> ignoredSupplies = {"sbs-charger", "hidpp_battery", "hid-"};

// The battery-care files of vendor drivers that TLP's battery plugins use.
// Each serves the machine's main battery and takes the stop level alone,
// except Huawei's, whose one file holds both levels.
struct VendorThresholds {
  std::string_view path;
  bool start;
  std::array<std::string_view, 3> stopLevels;  // the values the driver takes; empty: any percent
};
constexpr std::array<VendorThresholds, 5> vendorThresholds = {{
    {"/sys/devices/platform/huawei-wmi/charge_control_thresholds", true, {}},
    // Conservation mode of Lenovo's non-ThinkPad laptops, Samsung's battery
    // life extender: off or on.
    {"/sys/bus/platform/drivers/ideapad_acpi/VPC2004:00/conservation_mode", false, {"0", "1"}},
    {"/sys/devices/platform/samsung/battery_life_extender", false, {"0", "1"}},
    {"/sys/devices/platform/lg-laptop/battery_care_limit", false, {"80", "100"}},
    {"/sys/devices/platform/sony-laptop/battery_care_limiter", false, {"50", "80", "100"}},
}};

// The words of a file's first line: the kernel's lists end with a blank
// before the line break.
std::vector<std::string> wordsOf(const std::string& path) {
  std::vector<std::string> words;
  if (auto line = firstLineOf(path)) {
    for (std::string_view word : utils::Fields(*line)) words.emplace_back(word);
  }
  return words;
}

// The names of an existing directory's entries, sorted; nothing when it
// cannot be listed.
std::optional<std::vector<std::string>> entryNames(const std::string& dir) {
  auto entries = utils::ListDir(dir);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (auto& entry : *entries) names.push_back(std::move(entry.Name));
  std::sort(names.begin(), names.end());
  return names;
}

// cpu0, cpu1, ... in number order (the directory also holds cpufreq, cpuidle
// and others); just cpu0 when the directory cannot be listed.
std::vector<std::string> cpuNames(const std::string& root) {
  std::vector<std::pair<int64_t, std::string>> numbered;
  for (const std::string& name : entryNames(root + std::string(CPUDir)).value_or(std::vector<std::string>{})) {
    std::string_view number = std::string_view(name).substr(std::min<std::size_t>(3, name.size()));
    if (name.starts_with("cpu") && utils::AllDigits(number)) numbered.emplace_back(utils::ParseInt64(number), name);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> names;
  for (auto& [number, name] : numbered) names.push_back(std::move(name));
  if (names.empty()) names.push_back("cpu0");
  return names;
}

std::string cpuFreqFile(const std::string& root, const std::string& cpu, std::string_view file) {
  return root + std::string(CPUDir) + "/" + cpu + "/cpufreq/" + std::string(file);
}

// What every CPU that has the file lists, in the order of the first one. A
// CPU without it (offline, or without frequency scaling) has no say.
std::vector<std::string> commonToCPUs(const std::string& root, const std::vector<std::string>& cpus,
                                      std::string_view file) {
  std::optional<std::vector<std::string>> common;
  for (const std::string& cpu : cpus) {
    std::vector<std::string> words = wordsOf(cpuFreqFile(root, cpu, file));
    if (words.empty()) continue;
    if (!common) {
      common = std::move(words);
      continue;
    }
    std::erase_if(*common, [&](const std::string& w) { return std::find(words.begin(), words.end(), w) == words.end(); });
  }
  return common.value_or(std::vector<std::string>{});
}

// The status of the driver's own directory: intel_pstate's (intel_cpufreq is
// intel_pstate in passive mode) or amd_pstate's.
std::string driverMode(const std::string& root, std::string_view driver) {
  std::string_view dir;
  if (driver.starts_with("intel_")) {
    dir = "intel_pstate";
  } else if (driver.starts_with("amd-pstate")) {
    dir = "amd_pstate";
  } else {
    return "";
  }
  return firstLineOf(root + std::string(CPUDir) + "/" + std::string(dir) + "/status").value_or("");
}

// The name under which TLP's settings reach the battery.
std::string tlpName(std::string_view name) {
  if (name == "BAT0" || name == "BATC" || name == "BATT" || name == "CMB0") return "BAT0";
  if (name == "BAT1" || name == "CMB1") return "BAT1";
  return "";
}

// How the battery's charge thresholds are set, as TLP's plugins look for
// them: the kernel's files in the battery's directory first, then tp_smapi's,
// then, for the main battery only, a vendor driver's file.
types::BatteryCareInfo batteryCare(const std::string& root, const std::string& name, bool mainBattery) {
  types::BatteryCareInfo battery;
  battery.Name = name;
  battery.TLPName = tlpName(name);
  const auto exists = [&](const std::string& path) { return utils::FileExists(root + path); };
  const auto startAndStop = [&](std::string start, std::string stop) {
    if (!exists(start) || !exists(stop)) return false;
    battery.Thresholds = true;
    battery.StartThreshold = true;
    battery.StartFile = std::move(start);
    battery.StopFile = std::move(stop);
    return true;
  };

  const std::string dir = std::string(PowerSupplyDir) + "/" + name;
  if (startAndStop(dir + "/charge_control_start_threshold", dir + "/charge_control_end_threshold")) return battery;
  // ThinkPads on kernels before 5.9.
  if (startAndStop(dir + "/charge_start_threshold", dir + "/charge_stop_threshold")) return battery;
  const std::string smapi = std::string(smapiDir) + "/" + name;
  if (startAndStop(smapi + "/start_charge_thresh", smapi + "/stop_charge_thresh")) return battery;
  // ASUS and others: a stop level alone.
  if (exists(dir + "/charge_control_end_threshold")) {
    battery.Thresholds = true;
    battery.StopFile = dir + "/charge_control_end_threshold";
    return battery;
  }
  if (mainBattery) {
    for (const VendorThresholds& vendor : vendorThresholds) {
      const std::string path(vendor.path);
      if (!exists(path)) continue;
      // LG's driver reads 0 on laptops it does not support.
      if (vendor.path.ends_with("battery_care_limit") && firstLineOf(root + path) == "0") continue;
      battery.Thresholds = true;
      battery.StartThreshold = vendor.start;
      if (vendor.start) battery.StartFile = path;
      battery.StopFile = path;
      for (std::string_view level : vendor.stopLevels) {
        if (!level.empty()) battery.StopLevels.emplace_back(level);
      }
      return battery;
    }
  }
  // An older ThinkPad may still take thresholds through the acpi_call module,
  // which shows no file of its own for them.
  if (exists(std::string(thinkpadACPIDir)) && exists(std::string(acpiCallPath))) return battery;
  battery.Thresholds = false;
  return battery;
}

// A vendor driver's battery-care file serves the first battery that TLP sets
// as BAT0.
std::vector<types::BatteryCareInfo> gatherBatteries(const std::string& root) {
  std::vector<types::BatteryCareInfo> batteries;
  bool mainSeen = false;
  for (const std::string& name : machineBatteryNames(root)) {
    const bool main = !mainSeen && tlpName(name) == "BAT0";
    mainSeen = mainSeen || main;
    batteries.push_back(batteryCare(root, name, main));
  }
  return batteries;
}

// A wireless interface has a "wireless" directory or a link to its radio.
std::optional<bool> gatherWiFi(const std::string& root) {
  const std::string net = root + std::string(netDir);
  auto interfaces = entryNames(net);
  if (!interfaces) return std::nullopt;
  for (const std::string& name : *interfaces) {
    if (utils::FileExists(net + "/" + name + "/wireless") || utils::FileExists(net + "/" + name + "/phy80211")) {
      return true;
    }
  }
  return false;
}

// The active item of a list the kernel writes, the one in brackets: "PD" of
// "C [PD] PD_PPS"; the whole text when no item is in brackets.
std::string_view activeItem(std::string_view list) {
  for (std::size_t close = list.rfind(']'); close != std::string_view::npos && close > 0;
       close = list.rfind(']', close - 1)) {
    const std::size_t open = list.rfind('[', close - 1);
    if (open == std::string_view::npos) break;
    const std::string_view item = list.substr(open + 1, close - open - 1);
    const bool word = !item.empty() && std::all_of(item.begin(), item.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (word) return item;
  }
  return list;
}

// A supply of type Mains, or a USB Power Delivery source.
bool isAdapter(const std::string& dir) {
  const std::string type = firstLineOf(dir + "/type").value_or("");
  if (type == "Mains") return true;
  if (type != "USB") return false;
  const std::string usbType = firstLineOf(dir + "/usb_type").value_or("");
  const std::string_view active = activeItem(usbType);
  return active == "PD" || active == "PD_PPS";
}

}  // namespace

bool isIgnoredSupply(std::string_view name) {
  return std::any_of(ignoredSupplies.begin(), ignoredSupplies.end(),
                     [&](std::string_view ignored) { return name.find(ignored) != std::string_view::npos; });
}

std::vector<std::string> machineBatteryNames(const std::string& root) {
  std::vector<std::string> names;
  const std::string supplies = root + std::string(PowerSupplyDir);
  for (std::string& name : entryNames(supplies).value_or(std::vector<std::string>{})) {
    const std::string dir = supplies + "/" + name;
    if (firstLineOf(dir + "/type") != "Battery") continue;
    if (firstLineOf(dir + "/scope") == "Device") continue;
    if (isIgnoredSupply(name)) continue;
    if (firstLineOf(dir + "/present") == "0") continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<bool> AdapterReading::OnMains() const {
  if (!Online.empty()) return true;
  if (Reported) return false;
  return std::nullopt;
}

AdapterReading readAdapters(const std::string& root) {
  AdapterReading reading;
  const std::string supplies = root + std::string(PowerSupplyDir);
  for (std::string& name : entryNames(supplies).value_or(std::vector<std::string>{})) {
    if (isIgnoredSupply(name)) continue;
    const std::string dir = supplies + "/" + name;
    if (!isAdapter(dir)) continue;
    const std::optional<std::string> online = firstLineOf(dir + "/online");
    if (!online) continue;
    reading.Reported = true;
    if (*online == "1") reading.Online.push_back(std::move(name));
  }
  return reading;
}

types::PowerFacts gatherPowerFacts(const std::string& root) {
  types::PowerFacts facts;
  const std::vector<std::string> cpus = cpuNames(root);
  for (const std::string& cpu : cpus) {
    if (auto driver = firstLineOf(cpuFreqFile(root, cpu, "scaling_driver"))) {
      facts.CPUDriver = std::move(*driver);
      break;
    }
  }
  facts.CPUDriverMode = driverMode(root, facts.CPUDriver);
  facts.Governors = commonToCPUs(root, cpus, "scaling_available_governors");
  facts.EnergyPerfPreferences = commonToCPUs(root, cpus, "energy_performance_available_preferences");
  facts.PlatformProfiles = wordsOf(root + std::string(platformProfileChoicesPath));
  // The policy in effect is shown in brackets: "[default] performance ...".
  facts.ASPMPolicies = wordsOf(root + std::string(ASPMPolicyPath));
  for (std::string& policy : facts.ASPMPolicies) {
    if (policy.size() >= 2 && policy.front() == '[' && policy.back() == ']') policy = policy.substr(1, policy.size() - 2);
  }
  facts.Batteries = gatherBatteries(root);
  facts.WiFi = gatherWiFi(root);
  return facts;
}

}  // namespace kelvora::system

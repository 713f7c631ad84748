// Client::buildPrompt, the configuration prompt: the kind of machine, the
// distribution, the number of logical processors, the user's five answers and
// custom values, the TLP release, what the kernel offers for TLP's settings,
// and one example of the answer format the reply parser expects.
//
// Nothing in it names the machine or its owner: no host name, user name,
// serial number, UUID, MAC address, disk model or device name. Each fact is
// one line of fixed words and the kernel's own values; an unknown fact says
// so, so that the model is not left to guess.
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "config/rules.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// One line of JSON and two line breaks. It is the answer format parseResponse
// reads, so the service sees the member names and types it must use.
constexpr std::string_view exampleStructure =
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", "
    "\"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", "
    "\"DISK_APM_LEVEL_ON_AC\": \"254\", \"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", "
    "\"WIFI_PWR_ON_BAT\": \"on\", \"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"Max performance on AC\"}, \"warnings\": [\"Monitor temperatures\"]}\n\n";

constexpr std::string_view unknown = "unknown";
constexpr std::string_view noneFound = "none found";

std::string listOrUnknown(const std::vector<std::string>& values) {
  return values.empty() ? std::string(unknown) : utils::Join(values, " ");
}

std::string cpuDriver(const types::PowerFacts& power) {
  if (power.CPUDriver.empty()) return std::string(unknown);
  if (power.CPUDriverMode.empty()) return power.CPUDriver;
  return power.CPUDriver + " (" + power.CPUDriverMode + ")";
}

// "BAT0 (charge thresholds: start and stop)". A battery that TLP has no
// settings for is not named: its name is the driver's, not TLP's.
std::string battery(const types::BatteryCareInfo& b) {
  if (b.TLPName.empty()) return "other battery (no TLP settings)";
  std::string text = b.Name;
  if (b.TLPName != b.Name) text += " as " + b.TLPName;
  if (!b.Thresholds) return text + " (charge thresholds: unknown)";
  if (!*b.Thresholds) return text + " (charge thresholds: none)";
  if (b.StartThreshold) return text + " (charge thresholds: start and stop)";
  if (b.StopLevels.empty()) return text + " (charge thresholds: stop only)";
  return text + " (charge thresholds: stop only, values " + utils::Join(b.StopLevels, " ") + ")";
}

std::string batteries(const types::PowerFacts& power) {
  if (power.Batteries.empty()) return std::string(noneFound);
  std::vector<std::string> parts;
  for (const auto& b : power.Batteries) parts.push_back(battery(b));
  return utils::Join(parts, ", ");
}

// "NVMe SSD", "SATA HDD", "USB SSD"; what is not known is left out, down to
// "disk".
std::string diskKind(const types::StorageInfo& disk) {
  std::string bus;
  if (disk.Bus == "nvme" || (disk.Bus.empty() && disk.Type == "NVMe")) {
    bus = "NVMe";
  } else if (disk.Bus == "sata" || disk.Bus == "usb" || disk.Bus == "mmc") {
    bus = utils::ToUpper(disk.Bus);
  } else {
    bus = disk.Bus;
  }
  std::string media = "disk";
  if (disk.Type == "HDD") {
    media = "HDD";
  } else if (!disk.Type.empty()) {
    media = "SSD";
  }
  return bus.empty() ? media : bus + " " + media;
}

std::string disks(const types::HardwareInfo& hardware) {
  if (hardware.StorageDevices.empty()) return std::string(noneFound);
  std::vector<std::string> kinds;
  for (const auto& disk : hardware.StorageDevices) kinds.push_back(diskKind(disk));
  return utils::Join(kinds, ", ");
}

std::string wifi(const std::optional<bool>& present) {
  if (!present) return std::string(unknown);
  return *present ? "present" : "none";
}

std::string customValues(const types::UserPreferences& preferences) {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : config::CustomTLPSettings(preferences)) pairs.push_back(key + "=" + value);
  return utils::Join(pairs, ", ");
}

}  // namespace

// Values go in as they are: the prompt is plain text for the model, not a
// format anything parses back.
std::string Client::buildPrompt(const types::SystemInfo& sysInfo, const types::UserPreferences& preferences) const {
  const bool laptop = sysInfo.Battery.has_value() && sysInfo.Battery->Present;
  const types::PowerFacts& power = sysInfo.Power;
  const std::string& release = sysInfo.TLPStatus.Version;

  std::string prompt = "Generate TLP configuration in JSON format.\n\n";
  prompt += "System: ";
  prompt += laptop ? "Laptop" : "Desktop";
  prompt += ", ";
  prompt += sysInfo.Distribution.ID;
  prompt += ", ";
  // A count the inventory could not read is no machine with no processor.
  prompt += sysInfo.CPU.Cores > 0 ? std::to_string(sysInfo.CPU.Cores) : std::string("an unknown number of");
  prompt += " cores\n";
  prompt += "Profile: ";
  prompt += preferences.PowerProfile;
  prompt += ", Use: ";
  prompt += preferences.UseCase;
  prompt += ", Mode: ";
  prompt += preferences.PerformanceMode;
  prompt += "\n";
  prompt += "Battery priority: " + preferences.BatteryPriority + "\n";
  prompt += "Special requirements: " +
            (preferences.SpecialRequirements.empty() ? std::string("none")
                                                     : utils::Join(preferences.SpecialRequirements, ", ")) +
            "\n";
  if (std::string custom = customValues(preferences); !custom.empty()) {
    prompt += "Custom values (keep them): " + custom + "\n";
  }
  prompt += "TLP release: " + (release.empty() ? std::string(unknown) : release) + "\n";
  prompt += "CPU frequency driver: " + cpuDriver(power) + "\n";
  prompt += "CPU governors offered: " + listOrUnknown(power.Governors) + "\n";
  prompt += "Energy-performance preferences offered: " + listOrUnknown(power.EnergyPerfPreferences) + "\n";
  prompt += "Platform profiles offered: " + listOrUnknown(power.PlatformProfiles) + "\n";
  prompt += "PCIe ASPM policies offered: " + listOrUnknown(power.ASPMPolicies) + "\n";
  prompt += "Batteries: " + batteries(power) + "\n";
  prompt += "Disks: " + disks(sysInfo.Hardware) + "\n";
  prompt += "Wi-Fi: " + wifi(power.WiFi) + "\n\n";
  prompt += "Use only settings that " + (release.empty() ? std::string("the installed TLP") : "TLP " + release) +
            " knows, and only values this machine offers as listed above; where a list is unknown, leave its "
            "settings out.\n\n";
  prompt += "Return JSON with this structure:\n";
  prompt += exampleStructure;
  prompt += "Generate 8-10 TLP settings for this system.";
  return prompt;
}

}  // namespace kelvora::ai

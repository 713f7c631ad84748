// Answers the questionnaire records and the rule-based settings react to,
// spelled once for both: a text that differed between the two would quietly
// turn its rule off.
#pragma once

#include <string_view>

namespace kelvora::config {

// The special requirement that keeps WiFi power saving off on battery.
inline constexpr std::string_view RequirementMaximumWiFi = "Maximum WiFi performance";

// Keys of the custom-settings answers, asked for the "custom" profile.
inline constexpr std::string_view CustomGovernorAC = "cpu_governor_ac";
inline constexpr std::string_view CustomGovernorBattery = "cpu_governor_battery";
inline constexpr std::string_view CustomDiskAPMAC = "disk_apm_ac";
inline constexpr std::string_view CustomDiskAPMBattery = "disk_apm_battery";

}  // namespace kelvora::config

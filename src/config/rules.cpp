#include "config/rules.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "config/answers.h"
#include "utils/text.h"

namespace kelvora::config {
namespace {

// The custom answers that name a TLP key; entries under any other key are
// ignored.
constexpr std::pair<std::string_view, std::string_view> customSettingKeys[] = {
    {CustomGovernorAC, "CPU_SCALING_GOVERNOR_ON_AC"},
    {CustomGovernorBattery, "CPU_SCALING_GOVERNOR_ON_BAT"},
    {CustomDiskAPMAC, "DISK_APM_LEVEL_ON_AC"},
    {CustomDiskAPMBattery, "DISK_APM_LEVEL_ON_BAT"},
};

void applyPowerProfile(types::StringMap& s, const types::PowerProfile& profile) {
  if (profile == types::PowerProfilePerformance) {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "performance";
    s["CPU_SCALING_GOVERNOR_ON_BAT"] = "performance";
  } else if (profile == types::PowerProfilePowerSaving) {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "powersave";
    s["CPU_SCALING_GOVERNOR_ON_BAT"] = "powersave";
  } else {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "performance";
    s["CPU_SCALING_GOVERNOR_ON_BAT"] = "powersave";
  }
}

// Runs after the profile rule and overrides part of what it wrote.
void applyUseCase(types::StringMap& s, const types::UseCase& useCase) {
  if (useCase == types::UseCaseGaming) {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "performance";
    s["PLATFORM_PROFILE_ON_AC"] = "performance";
    s["PLATFORM_PROFILE_ON_BAT"] = "balanced";
  } else if (useCase == types::UseCaseServer) {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "performance";
    s["CPU_SCALING_GOVERNOR_ON_BAT"] = "performance";
    s["PLATFORM_PROFILE_ON_AC"] = "performance";
    s["PLATFORM_PROFILE_ON_BAT"] = "performance";
  } else if (useCase == types::UseCaseDevelopment) {
    s["CPU_SCALING_GOVERNOR_ON_AC"] = "ondemand";
    s["CPU_SCALING_GOVERNOR_ON_BAT"] = "powersave";
  }
}

void applyBatteryPriority(types::StringMap& s, const types::BatteryPriority& priority) {
  if (priority == types::BatteryPriorityRuntime) {
    s["DISK_APM_LEVEL_ON_BAT"] = "1";
    s["DISK_SPINDOWN_TIMEOUT_ON_BAT"] = "60";
  } else if (priority == types::BatteryPriorityLongevity) {
    s["DISK_APM_LEVEL_ON_BAT"] = "128";
    s["DISK_SPINDOWN_TIMEOUT_ON_BAT"] = "0";
  } else {
    s["DISK_APM_LEVEL_ON_BAT"] = "128";
    s["DISK_SPINDOWN_TIMEOUT_ON_BAT"] = "120";
  }
}

bool offers(const std::vector<std::string>& offered, std::string_view value) {
  return std::find(offered.begin(), offered.end(), value) != offered.end();
}

// intel_pstate and amd-pstate in active mode offer only performance and
// powersave, and there powersave is the dynamic governor; the kernel refuses
// any other.
void fitGovernors(types::StringMap& s, const types::PowerFacts& power) {
  if (power.Governors.empty() || !offers(power.Governors, "powersave")) return;
  for (const char* key : {"CPU_SCALING_GOVERNOR_ON_AC", "CPU_SCALING_GOVERNOR_ON_BAT"}) {
    if (!offers(power.Governors, s[key])) s[key] = "powersave";
  }
}

// Charging stops at 80 percent and starts again below 75: the battery spends
// its life short of full charge.
void applyChargeThresholds(types::StringMap& s, const types::BatteryPriority& priority,
                           const types::PowerFacts& power) {
  if (priority != types::BatteryPriorityLongevity) return;
  for (const types::BatteryCareInfo& battery : power.Batteries) {
    if (battery.Thresholds != true || battery.TLPName.empty()) continue;
    std::string stop = "80";
    if (!battery.StopLevels.empty() && !offers(battery.StopLevels, stop)) {
      // A conservation mode is off or on; other fixed levels without 80 are
      // left to the user.
      if (!offers(battery.StopLevels, "1")) continue;
      stop = "1";
    }
    if (battery.StartThreshold) s["START_CHARGE_THRESH_" + battery.TLPName] = "75";
    s["STOP_CHARGE_THRESH_" + battery.TLPName] = stop;
  }
}

}  // namespace

types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences) {
  return GetRecommendedSettings(preferences, types::PowerFacts{});
}

types::StringMap GetRecommendedSettings(const types::UserPreferences& preferences, const types::PowerFacts& power) {
  types::StringMap s;
  s["TLP_ENABLE"] = "1";
  s["TLP_WARN_LEVEL"] = "3";

  applyPowerProfile(s, preferences.PowerProfile);
  applyUseCase(s, preferences.UseCase);
  fitGovernors(s, power);
  applyBatteryPriority(s, preferences.BatteryPriority);
  applyChargeThresholds(s, preferences.BatteryPriority, power);

  s["DISK_APM_LEVEL_ON_AC"] = "254";
  s["DISK_SPINDOWN_TIMEOUT_ON_AC"] = "0";

  // Of the special requirements only this one changes a setting.
  s["WIFI_PWR_ON_AC"] = "off";
  s["WIFI_PWR_ON_BAT"] = utils::Contains(preferences.SpecialRequirements, RequirementMaximumWiFi) ? "off" : "on";

  s["USB_AUTOSUSPEND"] = "1";

  // Custom answers come last so that they win over every rule above. They are
  // copied unchecked: settings are validated when the TLP file is written.
  for (auto& [key, value] : CustomTLPSettings(preferences)) s[key] = std::move(value);
  return s;
}

types::StringMap CustomTLPSettings(const types::UserPreferences& preferences) {
  types::StringMap s;
  for (const auto& [customKey, tlpKey] : customSettingKeys) {
    if (auto it = preferences.CustomSettings.find(std::string(customKey)); it != preferences.CustomSettings.end()) {
      s[std::string(tlpKey)] = it->second;
    }
  }
  return s;
}

bool CustomValueDefaulted(const types::UserPreferences& preferences, std::string_view tlpKey) {
  for (const auto& [customKey, key] : customSettingKeys) {
    if (key == tlpKey) return preferences.DefaultedSettings.contains(std::string(customKey));
  }
  return false;
}

}  // namespace kelvora::config

// The try-out service's answer is made from the prompt the client really
// builds, so these cases build it with buildPrompt: a change of the prompt's
// wording that the answer no longer follows shows here.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "config/answers.h"
#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "tryout/tryout_answer.h"
#include "types/types.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

using Settings = std::map<std::string, std::string>;

types::SystemInfo intelLaptop() {
  types::SystemInfo info;
  info.Battery.emplace().Present = true;
  info.Distribution.ID = "debian";
  info.CPU.Cores = 8;
  info.TLPStatus.Version = "1.10.2";
  info.Power.CPUDriver = "intel_pstate";
  info.Power.CPUDriverMode = "active";
  info.Power.Governors = {"performance", "powersave"};
  info.Power.EnergyPerfPreferences = {"default", "performance", "balance_performance", "balance_power", "power"};
  info.Power.PlatformProfiles = {"low-power", "balanced", "performance"};
  info.Power.ASPMPolicies = {"default", "performance", "powersave", "powersupersave"};
  types::BatteryCareInfo bat0;
  bat0.Name = bat0.TLPName = "BAT0";
  bat0.Thresholds = true;
  bat0.StartThreshold = true;
  types::BatteryCareInfo cmb0;  // stop levels only, as a conservation mode
  cmb0.Name = "CMB0";
  cmb0.TLPName = "BAT1";
  cmb0.Thresholds = true;
  cmb0.StopLevels = {"0", "1"};
  info.Power.Batteries = {bat0, cmb0};
  info.Power.WiFi = true;
  return info;
}

// A desktop whose kernel facts could not be read.
types::SystemInfo bareDesktop() {
  types::SystemInfo info;
  info.Distribution.ID = "fedora";
  info.CPU.Cores = 4;
  info.Power.WiFi = false;
  return info;
}

types::UserPreferences answers(std::string profile, std::string use, std::string priority, std::string mode) {
  types::UserPreferences p;
  p.PowerProfile = std::move(profile);
  p.UseCase = std::move(use);
  p.BatteryPriority = std::move(priority);
  p.PerformanceMode = std::move(mode);
  return p;
}

// The JSON object inside the answer's fence.
nlohmann::json answerObject(const std::string& text) {
  const std::size_t open = text.find("```json\n");
  const std::size_t close = text.rfind("\n```");
  EXPECT_NE(open, std::string::npos) << text;
  EXPECT_NE(close, std::string::npos) << text;
  return nlohmann::json::parse(text.substr(open + 8, close - open - 8));
}

class TryOutAnswerTest : public ::testing::Test {
 protected:
  nlohmann::json answer(const types::SystemInfo& info, const types::UserPreferences& preferences) {
    return answerObject(tryout::TryOutConfigurationText(ClientSteps(client_).buildPrompt(info, preferences)));
  }

  testing::CapturedOutput out_;
  Client client_{types::AIConfig{.Provider = "groq",
                                 .APIKey = "k",
                                 .Endpoint = "http://127.0.0.1:9/v1/chat/completions",
                                 .Model = "m",
                                 .MaxTokens = 1500,
                                 .Temperature = 0.3},
                 utils::NewLoggerWithOutput(out_.Fd())};
};

TEST_F(TryOutAnswerTest, SettingsFollowTheAnswersAndWhatTheMachineOffers) {
  struct Case {
    const char* name;
    types::SystemInfo info;
    types::UserPreferences preferences;
    std::string description;
    Settings settings;
  };
  const std::vector<Case> cases = {
      {"balanced office on battery runtime: AC leans to speed, battery saves the most",
       intelLaptop(),
       answers("balanced", "office", "runtime", "adaptive"),
       "Settings for a laptop used for office work, profile balanced, battery priority runtime, performance mode "
       "adaptive",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "powersave"},
        {"CPU_ENERGY_PERF_POLICY_ON_AC", "balance_performance"},
        {"PLATFORM_PROFILE_ON_AC", "balanced"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
        {"CPU_ENERGY_PERF_POLICY_ON_BAT", "power"},
        {"PLATFORM_PROFILE_ON_BAT", "low-power"},
        {"PCIE_ASPM_ON_BAT", "powersave"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "on"},
        {"USB_AUTOSUSPEND", "1"}}},
      {"performance gaming at maximum: full speed on both, USB awake",
       intelLaptop(),
       answers("performance", "gaming", "balanced", "maximum"),
       "Settings for a laptop used for gaming, profile performance, battery priority balanced, performance mode "
       "maximum",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
        {"CPU_ENERGY_PERF_POLICY_ON_AC", "performance"},
        {"PLATFORM_PROFILE_ON_AC", "performance"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "performance"},
        {"CPU_ENERGY_PERF_POLICY_ON_BAT", "performance"},
        {"PLATFORM_PROFILE_ON_BAT", "performance"},
        {"PCIE_ASPM_ON_BAT", "default"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "on"},
        {"USB_AUTOSUSPEND", "0"}}},
      {"power saving for longevity: thresholds on each battery that takes them, in its own form",
       intelLaptop(),
       answers("power_saving", "development", "longevity", "efficient"),
       "Settings for a laptop used for development, profile power saving, battery priority longevity, performance "
       "mode efficient",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "powersave"},
        {"CPU_ENERGY_PERF_POLICY_ON_AC", "power"},
        {"PLATFORM_PROFILE_ON_AC", "low-power"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
        {"CPU_ENERGY_PERF_POLICY_ON_BAT", "power"},
        {"PLATFORM_PROFILE_ON_BAT", "low-power"},
        {"PCIE_ASPM_ON_BAT", "powersave"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "on"},
        {"USB_AUTOSUSPEND", "1"},
        {"START_CHARGE_THRESH_BAT0", "75"},
        {"STOP_CHARGE_THRESH_BAT0", "80"},
        {"STOP_CHARGE_THRESH_BAT1", "1"}}},
      {"a desktop without known lists or Wi-Fi: nothing it cannot take",
       bareDesktop(),
       answers("balanced", "server", "balanced", "adaptive"),
       "Settings for a desktop used for server workloads, profile balanced, battery priority balanced, performance "
       "mode adaptive",
       {{"USB_AUTOSUSPEND", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json got = answer(c.info, c.preferences);
    EXPECT_EQ(got.at("description"), c.description);
    EXPECT_EQ(got.at("settings").get<Settings>(), c.settings);
  }
}

TEST_F(TryOutAnswerTest, CustomValuesAndFullWiFiWin) {
  types::UserPreferences p = answers("custom", "general", "balanced", "adaptive");
  p.CustomSettings = {{std::string(config::CustomGovernorAC), "performance"},
                      {std::string(config::CustomDiskAPMBattery), "200"}};
  p.SpecialRequirements = {"Minimize fan noise", "Maximum WiFi performance"};
  nlohmann::json got = answer(intelLaptop(), p);
  Settings settings = got.at("settings").get<Settings>();
  EXPECT_EQ(settings["CPU_SCALING_GOVERNOR_ON_AC"], "performance");
  EXPECT_EQ(settings["DISK_APM_LEVEL_ON_BAT"], "200");
  EXPECT_EQ(settings["WIFI_PWR_ON_BAT"], "off");
  EXPECT_EQ(got.at("rationale").at("DISK_APM_LEVEL_ON_BAT"), "Your own value");
}

TEST_F(TryOutAnswerTest, UnknownGovernorsAreSaidAndTheStandInNamesItself) {
  nlohmann::json got = answer(bareDesktop(), answers("balanced", "general", "balanced", "adaptive"));
  EXPECT_EQ(got.at("warnings"),
            nlohmann::json::array({"The CPU governors this machine offers are not known, so none is set",
                                   "This answer comes from the try-out's stand-in service, made from your answers; "
                                   "a real AI service words its own"}));
}

}  // namespace
}  // namespace kelvora::ai

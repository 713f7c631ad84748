/*
 * Checks how answers, and optionally facts about the machine, are turned into a map of TLP
 * settings. Most tests build the answers with prefs and compare either single keys or the whole
 * map. Where a test is about an override or a machine fact, it takes the map that the plain rules
 * give, applies the expected changes and compares the whole, so a side effect on an unrelated key
 * fails as well. The helpers offering and battery describe machines, with facts they do not set
 * standing for unknown.
 */
#include "config/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/types.h"

namespace kelvora::config {
namespace {

using types::StringMap;
using types::UserPreferences;

// Takes the strings as they are, so a test can also pass values the questionnaire would not
// produce, such as "" or "GAMING". The mode has a default because it does not influence the
// settings. Requirements and custom settings start out empty and are set by the tests that need
// them.
UserPreferences prefs(std::string profile, std::string useCase, std::string battery, std::string mode = "adaptive") {
  UserPreferences p;
  p.PowerProfile = std::move(profile);
  p.UseCase = std::move(useCase);
  p.BatteryPriority = std::move(battery);
  p.PerformanceMode = std::move(mode);
  return p;
}

// Compares complete maps, so a surplus key fails just like a wrong value.
TEST(GetRecommendedSettingsTest, WorkedExamples) {
  struct Case {
    std::string name;
    UserPreferences in;
    StringMap want;
  };
  // Here the use case wins over the profile: power_saving alone would give powersave on AC, but
  // gaming makes it performance. Of the two requirements only the WiFi one shows in the expected
  // map, by turning WIFI_PWR_ON_BAT off.
  UserPreferences gaming = prefs("power_saving", "gaming", "runtime", "maximum");
  gaming.SpecialRequirements = {"Prevent thermal throttling", "Maximum WiFi performance"};
  // All four custom settings are given, and each replaces a value from the rules. Longevity would
  // set the battery APM level to 128, but 100 is expected; the spin-down timeout of 0 still comes
  // from the rule, as no custom setting covers it.
  UserPreferences server = prefs("custom", "server", "longevity");
  server.CustomSettings = {{"cpu_governor_ac", "schedutil"},
                           {"cpu_governor_battery", "conservative"},
                           {"disk_apm_ac", "200"},
                           {"disk_apm_battery", "100"}};
  // The first case has 11 keys. The other two have 13, because gaming and server add the two
  // platform profile keys.
  const Case cases[] = {
      {"every answer by default",
       prefs("balanced", "general", "balanced"),
       {{"TLP_ENABLE", "1"},
        {"TLP_WARN_LEVEL", "3"},
        {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
        {"DISK_APM_LEVEL_ON_BAT", "128"},
        {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "120"},
        {"DISK_APM_LEVEL_ON_AC", "254"},
        {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "on"},
        {"USB_AUTOSUSPEND", "1"}}},
      {"power saving gaming machine",
       gaming,
       {{"TLP_ENABLE", "1"},
        {"TLP_WARN_LEVEL", "3"},
        {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
        {"PLATFORM_PROFILE_ON_AC", "performance"},
        {"PLATFORM_PROFILE_ON_BAT", "balanced"},
        {"DISK_APM_LEVEL_ON_BAT", "1"},
        {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "60"},
        {"DISK_APM_LEVEL_ON_AC", "254"},
        {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "off"},
        {"USB_AUTOSUSPEND", "1"}}},
      {"custom server",
       server,
       {{"TLP_ENABLE", "1"},
        {"TLP_WARN_LEVEL", "3"},
        {"CPU_SCALING_GOVERNOR_ON_AC", "schedutil"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "conservative"},
        {"PLATFORM_PROFILE_ON_AC", "performance"},
        {"PLATFORM_PROFILE_ON_BAT", "performance"},
        {"DISK_APM_LEVEL_ON_BAT", "100"},
        {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "0"},
        {"DISK_APM_LEVEL_ON_AC", "200"},
        {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0"},
        {"WIFI_PWR_ON_AC", "off"},
        {"WIFI_PWR_ON_BAT", "on"},
        {"USB_AUTOSUSPEND", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetRecommendedSettings(c.in), c.want);
  }
}

TEST(GetRecommendedSettingsTest, GovernorsAndPlatformProfilesByProfileAndUseCase) {
  struct Case {
    std::string profile;
    std::string useCase;
    std::string ac;
    std::string bat;
  };
  // Server and development fix both governors whatever the profile is. Gaming fixes only the one
  // on AC and leaves battery to the profile: performance with the performance profile, powersave
  // otherwise. General, multimedia and office follow the profile alone. Values are compared
  // exactly, so "power saving" with a blank is not power_saving and gets performance on AC, where
  // power_saving with general would give powersave.
  const Case cases[] = {
      {"performance", "gaming", "performance", "performance"},
      {"performance", "server", "performance", "performance"},
      {"performance", "development", "ondemand", "powersave"},
      {"performance", "general", "performance", "performance"},
      {"performance", "multimedia", "performance", "performance"},
      {"performance", "office", "performance", "performance"},
      {"power_saving", "gaming", "performance", "powersave"},
      {"power_saving", "server", "performance", "performance"},
      {"power_saving", "development", "ondemand", "powersave"},
      {"power_saving", "general", "powersave", "powersave"},
      {"power_saving", "multimedia", "powersave", "powersave"},
      {"power_saving", "office", "powersave", "powersave"},
      {"balanced", "gaming", "performance", "powersave"},
      {"balanced", "server", "performance", "performance"},
      {"balanced", "development", "ondemand", "powersave"},
      {"balanced", "general", "performance", "powersave"},
      {"balanced", "multimedia", "performance", "powersave"},
      {"balanced", "office", "performance", "powersave"},
      {"custom", "gaming", "performance", "powersave"},
      {"custom", "server", "performance", "performance"},
      {"custom", "development", "ondemand", "powersave"},
      {"custom", "general", "performance", "powersave"},
      {"custom", "multimedia", "performance", "powersave"},
      {"custom", "office", "performance", "powersave"},
      // Values outside the enumerations take the rows for any other value.
      {"", "", "performance", "powersave"},
      {"Performance", "GAMING", "performance", "powersave"},
      {"power saving", "dev", "performance", "powersave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " / " + c.useCase);
    const StringMap got = GetRecommendedSettings(prefs(c.profile, c.useCase, "balanced"));
    EXPECT_EQ(got.at("CPU_SCALING_GOVERNOR_ON_AC"), c.ac);
    EXPECT_EQ(got.at("CPU_SCALING_GOVERNOR_ON_BAT"), c.bat);

    // The two platform keys depend on the use case and not on the profile. When they do not apply
    // they are absent, not empty, hence 13 keys against 11.
    const bool platform = c.useCase == "gaming" || c.useCase == "server";
    EXPECT_EQ(got.size(), platform ? 13u : 11u);
    EXPECT_EQ(got.contains("PLATFORM_PROFILE_ON_AC"), platform);
    EXPECT_EQ(got.contains("PLATFORM_PROFILE_ON_BAT"), platform);
  }
}

// Holds the profile and the use case fixed, so that differences between the rows come from the
// battery priority.
TEST(GetRecommendedSettingsTest, BatteryPriorityDecidesTheBatteryDiskSettings) {
  struct Case {
    std::string priority;
    std::string apm;
    std::string spindown;
  };
  // Runtime gives the lowest APM level, 1, and a timeout of 60; longevity gives 128 and 0. Any
  // other value is treated like balanced, with 128 and 120, including "Runtime" with a capital
  // letter.
  const Case cases[] = {
      {"runtime", "1", "60"},
      {"longevity", "128", "0"},
      {"balanced", "128", "120"},
      {"Runtime", "128", "120"},
      {"", "128", "120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    const StringMap got = GetRecommendedSettings(prefs("balanced", "general", c.priority));
    EXPECT_EQ(got.at("DISK_APM_LEVEL_ON_BAT"), c.apm);
    EXPECT_EQ(got.at("DISK_SPINDOWN_TIMEOUT_ON_BAT"), c.spindown);
    // The AC values are the same in all rows: the priority reaches only the battery side.
    EXPECT_EQ(got.at("DISK_APM_LEVEL_ON_AC"), "254");
    EXPECT_EQ(got.at("DISK_SPINDOWN_TIMEOUT_ON_AC"), "0");
  }
}

// The answer is asked for and stored, but the rules do not use it. The base is a combination that
// changes governors, platform profiles and disk settings, so an influence on any of these would
// show.
TEST(GetRecommendedSettingsTest, PerformanceModeHasNoEffect) {
  const StringMap base = GetRecommendedSettings(prefs("power_saving", "gaming", "runtime", "adaptive"));
  for (const std::string mode : {"maximum", "efficient", "", "turbo"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(GetRecommendedSettings(prefs("power_saving", "gaming", "runtime", mode)), base);
  }
}

// The requirement is found by its full text, the same string the questionnaire stores for letter
// e. Changing that text in one place only would silently turn the rule off.
TEST(GetRecommendedSettingsTest, OnlyMaximumWiFiPerformanceTurnsBatteryWiFiSavingOff) {
  struct Case {
    std::string name;
    std::vector<std::string> requirements;
    std::string bat;
  };
  // Being in the list is enough: its position and repeats make no difference. A different letter
  // case or a trailing blank is a different text and leaves WiFi power saving on.
  const Case cases[] = {
      {"none", {}, "on"},
      {"alone", {"Maximum WiFi performance"}, "off"},
      {"among others", {"Minimize fan noise", "Maximum WiFi performance", "Minimize disk wear"}, "off"},
      {"twice", {"Maximum WiFi performance", "Maximum WiFi performance"}, "off"},
      {"other requirements", {"Minimize fan noise", "Gaming performance priority"}, "on"},
      {"other letter case", {"maximum wifi performance"}, "on"},
      {"with a blank", {"Maximum WiFi performance "}, "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserPreferences p = prefs("balanced", "general", "balanced");
    p.SpecialRequirements = c.requirements;
    const StringMap got = GetRecommendedSettings(p);
    EXPECT_EQ(got.at("WIFI_PWR_ON_AC"), "off");
    EXPECT_EQ(got.at("WIFI_PWR_ON_BAT"), c.bat);
    // A requirement changes a value but adds no key, so the count stays at that of a general use
    // case.
    EXPECT_EQ(got.size(), 11u);
  }
}

// Each custom key replaces exactly one setting: cpu_governor_ac, for example, becomes
// CPU_SCALING_GOVERNOR_ON_AC. The replacement happens after the rules, so it also wins over the
// use case and the battery priority.
TEST(GetRecommendedSettingsTest, CustomSettingsOverrideTheRulesUnderTheirKeysOnly) {
  struct Case {
    std::string name;
    UserPreferences in;
    StringMap custom;
    StringMap changed;  // the keys that differ from the rules' own result
  };
  // Values pass through unchecked, even 999 for a disk level. Keys must match exactly: in the last
  // row "cpu_governor" is no known key, and the name of the TLP setting itself is not accepted as
  // a custom key either.
  const Case cases[] = {
      {"AC governor over the server rule",
       prefs("custom", "server", "balanced"),
       {{"cpu_governor_ac", "powersave"}},
       {{"CPU_SCALING_GOVERNOR_ON_AC", "powersave"}}},
      {"battery APM level over the runtime rule",
       prefs("custom", "general", "runtime"),
       {{"disk_apm_battery", "200"}},
       {{"DISK_APM_LEVEL_ON_BAT", "200"}}},
      {"values copied unchecked",
       prefs("custom", "development", "balanced"),
       {{"cpu_governor_battery", "fastest"}, {"disk_apm_ac", "999"}},
       {{"CPU_SCALING_GOVERNOR_ON_BAT", "fastest"}, {"DISK_APM_LEVEL_ON_AC", "999"}}},
      {"other keys ignored",
       prefs("custom", "general", "balanced"),
       {{"usb_autosuspend", "0"}, {"CPU_SCALING_GOVERNOR_ON_AC", "powersave"}, {"cpu_governor", "x"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers in the table carry no custom settings yet, so this is the result of the rules
    // alone.
    StringMap want = GetRecommendedSettings(c.in);
    for (const auto& [key, value] : c.changed) {
      // Guards the table itself. A row whose key the rules do not set, or whose value they already
      // give, would pass without showing that the custom setting had any effect.
      ASSERT_TRUE(want.contains(key)) << key;
      ASSERT_NE(want[key], value) << key;
      want[key] = value;
    }
    UserPreferences p = c.in;
    p.CustomSettings = c.custom;
    EXPECT_EQ(GetRecommendedSettings(p), want);
  }
}

// Machines as the inventory sees them.
types::PowerFacts offering(std::vector<std::string> governors) {
  types::PowerFacts power;
  // Sets the governors and nothing else, so a difference in the result can only come from them.
  power.Governors = std::move(governors);
  return power;
}

// `thresholds` has three states: true for a battery that takes charge thresholds, false for one
// that does not, and nullopt for unknown. `start` tells whether a start level can be set besides
// the stop level. An empty `stopLevels` puts no restriction on the stop level; otherwise only the
// listed ones can be used. `tlpName` is the name used in the setting's key and may differ from
// `name`, or be empty when TLP has no settings for the battery.
types::BatteryCareInfo battery(std::string name, std::string tlpName, std::optional<bool> thresholds,
                               bool start = false, std::vector<std::string> stopLevels = {}) {
  types::BatteryCareInfo b;
  b.Name = std::move(name);
  b.TLPName = std::move(tlpName);
  b.Thresholds = thresholds;
  b.StartThreshold = start;
  b.StopLevels = std::move(stopLevels);
  return b;
}

// Contains each governor the rules can choose, so with this list no choice has to be replaced.
const std::vector<std::string> everyGovernor = {"conservative", "ondemand", "userspace",
                                                "powersave",    "performance", "schedutil"};

// Facts that say nothing change nothing, for every answer.
TEST(GetRecommendedSettingsTest, UnknownFactsLeaveTheRulesAsTheyAre) {
  // Not all of these facts are unknown: BAT1 is known to take no thresholds, the only platform
  // profile is low-power, and WiFi is absent. They still change nothing, so the platform profile
  // and WiFi settings are written regardless of what the machine has.
  types::PowerFacts unknownThresholds;
  unknownThresholds.Batteries = {battery("BAT0", "BAT0", std::nullopt), battery("BAT1", "BAT1", false)};
  unknownThresholds.PlatformProfiles = {"low-power"};
  unknownThresholds.WiFi = false;
  // Covers all 4 x 6 x 3 = 72 combinations of the listed answers, because a fact might affect only
  // one of them. Longevity is the one that matters for the two batteries, and development for the
  // governor list, with its ondemand.
  for (const std::string profile : {"balanced", "performance", "power_saving", "custom"}) {
    for (const std::string useCase : {"general", "development", "gaming", "server", "multimedia", "office"}) {
      for (const std::string priority : {"balanced", "runtime", "longevity"}) {
        SCOPED_TRACE(profile + " / " + useCase + " / " + priority);
        const UserPreferences p = prefs(profile, useCase, priority);
        EXPECT_EQ(GetRecommendedSettings(p, types::PowerFacts{}), GetRecommendedSettings(p));
        EXPECT_EQ(GetRecommendedSettings(p, unknownThresholds), GetRecommendedSettings(p));
        EXPECT_EQ(GetRecommendedSettings(p, offering(everyGovernor)), GetRecommendedSettings(p));
      }
    }
  }
}

TEST(GetRecommendedSettingsTest, AGovernorTheMachineDoesNotOfferBecomesPowersave) {
  struct Case {
    std::string name;
    UserPreferences in;
    types::PowerFacts power;
    std::string ac;
    std::string bat;
  };
  // Without the custom setting, development would choose ondemand on AC, which this machine would
  // have replaced by powersave. The custom schedutil is not offered either but is kept, so the
  // replacement applies to the rules' choices and not to the user's.
  UserPreferences customOnPstate = prefs("custom", "development", "balanced");
  customOnPstate.CustomSettings = {{"cpu_governor_ac", "schedutil"}};
  // The replacement needs powersave itself to be offered. With only performance and schedutil,
  // development keeps ondemand and powersave although the machine offers neither. On a machine
  // with performance and powersave, ondemand becomes powersave while performance stays.
  const Case cases[] = {
      {"development on intel_pstate", prefs("balanced", "development", "balanced"),
       offering({"performance", "powersave"}), "powersave", "powersave"},
      {"performance stays where it is offered", prefs("performance", "server", "balanced"),
       offering({"performance", "powersave"}), "performance", "performance"},
      {"development with every governor", prefs("balanced", "development", "balanced"), offering(everyGovernor),
       "ondemand", "powersave"},
      {"no powersave to fall back on", prefs("balanced", "development", "balanced"),
       offering({"performance", "schedutil"}), "ondemand", "powersave"},
      {"only powersave", prefs("performance", "general", "balanced"), offering({"powersave"}), "powersave",
       "powersave"},
      // The user's own value is kept: the review tells what the machine offers.
      {"a custom governor", customOnPstate, offering({"performance", "powersave"}), "schedutil", "powersave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the result without machine facts and sets just the two governors, so the
    // comparison also shows that the list of governors affects no other key.
    StringMap want = GetRecommendedSettings(c.in);
    want["CPU_SCALING_GOVERNOR_ON_AC"] = c.ac;
    want["CPU_SCALING_GOVERNOR_ON_BAT"] = c.bat;
    EXPECT_EQ(GetRecommendedSettings(c.in, c.power), want);
  }
}

TEST(GetRecommendedSettingsTest, LongevitySetsChargeThresholdsWhereTheBatteryTakesThem) {
  struct Case {
    std::string name;
    std::vector<types::BatteryCareInfo> batteries;
    StringMap added;
  };
  // The usual pair is 75 to start and 80 to stop; without start support only the stop level is
  // written. With a fixed list, 80 is used if it is in there. For the list 0 and 1 the value is 1,
  // which switches conservation mode on. A list such as 60 and 100 has neither, and no key is
  // added, nor is the nearest level taken. The key carries the TLP name: BATT with the TLP name
  // BAT0 gives STOP_CHARGE_THRESH_BAT0.
  const Case cases[] = {
      {"start and stop", {battery("BAT0", "BAT0", true, true)},
       {{"START_CHARGE_THRESH_BAT0", "75"}, {"STOP_CHARGE_THRESH_BAT0", "80"}}},
      {"two batteries",
       {battery("BAT0", "BAT0", true, true), battery("BAT1", "BAT1", true, true)},
       {{"START_CHARGE_THRESH_BAT0", "75"},
        {"STOP_CHARGE_THRESH_BAT0", "80"},
        {"START_CHARGE_THRESH_BAT1", "75"},
        {"STOP_CHARGE_THRESH_BAT1", "80"}}},
      {"only the one that takes them", {battery("BAT0", "BAT0", false), battery("BAT1", "BAT1", true, true)},
       {{"START_CHARGE_THRESH_BAT1", "75"}, {"STOP_CHARGE_THRESH_BAT1", "80"}}},
      {"a stop level alone, under TLP's name", {battery("BATT", "BAT0", true)}, {{"STOP_CHARGE_THRESH_BAT0", "80"}}},
      {"fixed levels with 80", {battery("BAT0", "BAT0", true, false, {"50", "80", "100"})},
       {{"STOP_CHARGE_THRESH_BAT0", "80"}}},
      {"conservation mode", {battery("BAT0", "BAT0", true, false, {"0", "1"})}, {{"STOP_CHARGE_THRESH_BAT0", "1"}}},
      {"fixed levels without 80 or on", {battery("BAT0", "BAT0", true, false, {"60", "100"})}, {}},
      {"no thresholds", {battery("BAT0", "BAT0", false)}, {}},
      {"unknown", {battery("BAT0", "BAT0", std::nullopt)}, {}},
      {"a battery TLP has no settings for", {battery("macsmc-battery", "", true, true)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::PowerFacts power;
    power.Batteries = c.batteries;
    StringMap want = GetRecommendedSettings(prefs("balanced", "general", "longevity"));
    // The threshold keys are additions: longevity's disk settings and all other keys must stay as
    // they are without the battery facts. insert does not overwrite, so it can only add keys the
    // rules do not already set.
    want.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(GetRecommendedSettings(prefs("balanced", "general", "longevity"), power), want);
    // Only longevity asks for them.
    for (const std::string priority : {"balanced", "runtime"}) {
      // The same batteries with another priority must give the plain result, so a battery that
      // could take thresholds is left alone unless the user asked for longevity.
      EXPECT_EQ(GetRecommendedSettings(prefs("balanced", "general", priority), power),
                GetRecommendedSettings(prefs("balanced", "general", priority)));
    }
  }
}

}  // namespace
}  // namespace kelvora::config

#include "tlp/check.h"

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "tlp/tlp_reference.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::tlp {
namespace {

struct Want {
  FindingKind kind;
  std::string text;
  std::string suggestion = {};
};

struct Case {
  std::string name;
  std::string key;
  std::string value;
  std::string version;
  std::optional<Want> want;  // nullopt: not flagged
};

const char* kindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::Refused: return "Refused";
    case FindingKind::Dropped: return "Dropped";
    case FindingKind::UnknownSetting: return "UnknownSetting";
    case FindingKind::UnacceptedValue: return "UnacceptedValue";
    case FindingKind::Renamed: return "Renamed";
    case FindingKind::Note: return "Note";
  }
  return "?";
}

const std::string skipsName =
    "TLP skips this line: a name is upper-case letters and underscores, with digits only at its end";
const std::string skipsValue = "\"; TLP reads only letters, digits, blanks and - _ . :";

TEST(CheckSettingsTest, EachKindOfFindingWithItsText) {
  const std::vector<Case> cases = {
      // What the validation of ApplyConfig refuses comes first: nothing would
      // be written at all.
      {"governor no TLP has", "CPU_SCALING_GOVERNOR_ON_AC", "turbo", "",
       Want{FindingKind::Refused, "refused when applying: invalid CPU governor: turbo"}},
      {"governor TLP has but validation refuses", "CPU_SCALING_GOVERNOR_ON_BAT", "userspace", "",
       Want{FindingKind::Refused, "refused when applying: invalid CPU governor: userspace"}},
      {"TLP_ENABLE word", "TLP_ENABLE", "yes", "",
       Want{FindingKind::Refused, "refused when applying: TLP_ENABLE must be 0 or 1, got: yes"}},
      {"empty key", "", "1", "", Want{FindingKind::Refused, "refused when applying: empty setting key found"}},
      {"key TLP would also skip", "CPU-BOOST", "1", "",
       Want{FindingKind::Refused, "refused when applying: invalid setting key: CPU-BOOST"}},
      {"shell character", "DISK_DEVICES", "sda;reboot", "",
       Want{FindingKind::Refused, "refused when applying: invalid value for DISK_DEVICES: sda;reboot"}},

      // Lines TLP's reader skips.
      {"lower-case name of a known one", "tlp_enable", "1", "",
       Want{FindingKind::Dropped, skipsName + "; did you mean TLP_ENABLE?", "TLP_ENABLE"}},
      {"lower-case name", "lower_key", "1", "", Want{FindingKind::Dropped, skipsName}},
      {"digit inside the name", "START_CHARGE_THRESH_BAT0X", "75", "",
       Want{FindingKind::Dropped, skipsName + "; did you mean START_CHARGE_THRESH_BAT0?", "START_CHARGE_THRESH_BAT0"}},
      {"comma", "DISK_DEVICES", "a,b", "",
       Want{FindingKind::Dropped, "TLP skips this line: its value holds \"," + skipsValue}},
      {"slash", "CPU_MAX_PERF_ON_BAT", "1/2", "",
       Want{FindingKind::Dropped, "TLP skips this line: its value holds \"/" + skipsValue}},
      {"equals sign", "USB_AUTOSUSPEND", "lower_key=1", "",
       Want{FindingKind::Dropped, "TLP skips this line: its value holds \"=" + skipsValue}},
      {"letter beyond ASCII, whole", "BAY_DEVICE", "sr\xC3\xA9", "",
       Want{FindingKind::Dropped, "TLP skips this line: its value holds \"\xC3\xA9" + skipsValue}},

      // Names TLP does not have.
      {"made up", "CPU_TURBO_MODE_ON_BAT", "0", "", Want{FindingKind::UnknownSetting, "not a TLP setting"}},
      {"made up too", "GPU_POWER_SAVING", "1", "", Want{FindingKind::UnknownSetting, "not a TLP setting"}},
      {"misspelt", "CPU_SCALING_GOVERNER_ON_AC", "powersave", "",
       Want{FindingKind::UnknownSetting, "not a TLP setting; did you mean CPU_SCALING_GOVERNOR_ON_AC?",
            "CPU_SCALING_GOVERNOR_ON_AC"}},
      {"letters swapped", "CPU_BOSOT_ON_AC", "1", "",
       Want{FindingKind::UnknownSetting, "not a TLP setting; did you mean CPU_BOOST_ON_AC?", "CPU_BOOST_ON_AC"}},
      {"battery TLP has no parameter for", "START_CHARGE_THRESH_BAT2", "75", "",
       Want{FindingKind::UnknownSetting, "not a TLP setting; did you mean START_CHARGE_THRESH_BAT0?",
            "START_CHARGE_THRESH_BAT0"}},
      {"renamed by TLP", "USB_BLACKLIST", "1111:2222", "",
       Want{FindingKind::Renamed, "TLP reads it as USB_DENYLIST since 1.4", "USB_DENYLIST"}},
      {"renamed by TLP, read by the installed 1.3", "USB_BLACKLIST", "1111:2222", "1.3.1", std::nullopt},
      {"renamed after the reference release, release unknown", "TLP_DEFAULT_MODE", "BAT", "", std::nullopt},
      {"renamed after the reference release, installed 1.10", "TLP_DEFAULT_MODE", "BAT", "1.10.0",
       Want{FindingKind::Renamed, "TLP reads it as TLP_PROFILE_DEFAULT since 1.10", "TLP_PROFILE_DEFAULT"}},
      {"renamed, the value checked as the new name's", "USB_BLACKLIST_PHONE", "2", "1.5.0",
       Want{FindingKind::UnacceptedValue, "TLP reads it as USB_EXCLUDE_PHONE, which expects one of: 0, 1",
            "USB_EXCLUDE_PHONE"}},
      // Removed by the release that is installed.
      {"removed in 1.6", "SCHED_POWERSAVE_ON_BAT", "1", "1.8.0",
       Want{FindingKind::UnknownSetting,
            "TLP no longer reads this setting: removed in 1.6 (no effect since kernel 3.5)"}},
      {"read by 1.5", "SCHED_POWERSAVE_ON_BAT", "1", "1.5.0", std::nullopt},
      {"removed in 1.7", "DEVICES_TO_DISABLE_ON_SHUTDOWN", "wifi", "1.8.0",
       Want{FindingKind::UnknownSetting, "TLP no longer reads this setting: removed in 1.7 (no longer needed)"}},
      {"removed in 1.7 too", "TPACPI_ENABLE", "1", "1.10.2",
       Want{FindingKind::UnknownSetting, "TLP no longer reads this setting: removed in 1.7 (tpacpi-bat driver dropped)"}},
      {"removed in 1.9", "RADEON_POWER_PROFILE_ON_AC", "high", "1.10.2",
       Want{FindingKind::UnknownSetting, "TLP no longer reads this setting: removed in 1.9 (legacy radeon driver)"}},
      {"read by 1.8", "RADEON_POWER_PROFILE_ON_AC", "high", "1.8.0", std::nullopt},
      {"a _SAV setting of 1.10", "PCIE_ASPM_ON_SAV", "powersupersave", "1.9.1",
       Want{FindingKind::UnknownSetting, "TLP 1.9 does not know this setting: it came with 1.10"}},
      {"a _SAV setting of 1.9", "CPU_BOOST_ON_SAV", "0", "1.9.1", std::nullopt},
      {"removed", "ENERGY_PERF_POLICY_ON_BAT", "power", "",
       Want{FindingKind::UnknownSetting,
            "TLP no longer reads this setting: removed in 1.4 (merged into CPU_ENERGY_PERF_POLICY_ON_BAT)"}},
      {"newer than the installed release", "CPU_DRIVER_OPMODE_ON_AC", "active", "1.5.0",
       Want{FindingKind::UnknownSetting, "TLP 1.5 does not know this setting: it came with 1.6"}},
      {"newer, installed release unknown", "CPU_DRIVER_OPMODE_ON_AC", "active", "", std::nullopt},
      {"newer, installed release has it", "CPU_DRIVER_OPMODE_ON_AC", "active", "1.6.1", std::nullopt},
      {"unreadable version counts as unknown", "CPU_DRIVER_OPMODE_ON_AC", "active", "unknown", std::nullopt},

      // Values TLP does not accept.
      {"word", "PLATFORM_PROFILE_ON_AC", "turbo", "",
       Want{FindingKind::UnacceptedValue,
            "TLP expects one of: low-power, cool, quiet, balanced, balanced-performance, performance, max-power"}},
      {"range", "START_CHARGE_THRESH_BAT0", "100", "",
       Want{FindingKind::UnacceptedValue, "TLP expects a whole number from 0 to 99"}},
      {"one profile only", "PLATFORM_PROFILE_ON_SAV", "low-power quiet", "1.10.2",
       Want{FindingKind::UnacceptedValue,
            "TLP expects one of: low-power, cool, quiet, balanced, balanced-performance, performance, max-power"}},
      {"policy number beyond 255", "CPU_ENERGY_PERF_POLICY_ON_BAT", "256", "",
       Want{FindingKind::UnacceptedValue,
            "TLP expects one of: performance, balance_performance, default, balance_power, power, "
            "balance-performance, normal, balance-power, powersave, or a whole number from 0 to 255"}},
      // 1.10's reader also takes brackets; the older ones skip the line.
      {"brackets, 1.8", "DISK_DEVICES", "[sda]", "1.8.0",
       Want{FindingKind::Dropped, "TLP skips this line: its value holds \"[" + skipsValue}},
      {"brackets, 1.10", "TLP_DEBUG", "[x]", "1.10.2", std::nullopt},
      {"list", "DEVICES_TO_DISABLE_ON_BAT", "wifi gps", "",
       Want{FindingKind::UnacceptedValue,
            "TLP expects one or more of: bluetooth, nfc, wifi, wwan, separated by blanks"}},

      // Taken as written.
      {"word", "WIFI_PWR_ON_BAT", "on", "", std::nullopt},
      {"list with blanks", "DEVICES_TO_DISABLE_ON_STARTUP", "bluetooth wifi", "", std::nullopt},
      {"numbered", "START_CHARGE_THRESH_BAT1", "75", "1.5.0", std::nullopt},
      {"unconfigured", "CPU_SCALING_MAX_FREQ_ON_BAT", "", "", std::nullopt},
      // Accepted the way TLP translates them.
      {"old policy word", "CPU_ENERGY_PERF_POLICY_ON_AC", "balance-performance", "", std::nullopt},
      {"old policy word normal", "CPU_ENERGY_PERF_POLICY_ON_BAT", "normal", "1.5.0", std::nullopt},
      {"old policy word powersave", "CPU_ENERGY_PERF_POLICY_ON_BAT", "powersave", "1.10.2", std::nullopt},
      {"policy number", "CPU_ENERGY_PERF_POLICY_ON_BAT", "255", "", std::nullopt},
      {"policy number 0", "CPU_ENERGY_PERF_POLICY_ON_AC", "0", "1.8.0", std::nullopt},
      {"profile mode in lower case", "TLP_PROFILE_DEFAULT", "bal", "1.10.2", std::nullopt},
      {"power supplies in lower case", "TLP_PS_IGNORE", "usb bat", "", std::nullopt},
      {"read by the defaults, not in the template", "NATACPI_ENABLE", "1", "1.10.2", std::nullopt},
      // Taken, but explained.
      {"wifi 1 is off", "WIFI_PWR_ON_BAT", "1", "", Want{FindingKind::Note, "TLP reads 1 as off"}},
      {"wifi 5 is on", "WIFI_PWR_ON_AC", "5", "1.10.2", Want{FindingKind::Note, "TLP reads 5 as on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.key + "=" + c.value + " (TLP " + c.version + ")");
    auto findings = CheckSettings({{c.key, c.value}}, c.version);
    if (!c.want) {
      EXPECT_TRUE(findings.empty()) << kindName(findings.front().Kind) << ": " << findings.front().Text;
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Key, c.key);
    EXPECT_STREQ(kindName(findings[0].Kind), kindName(c.want->kind));
    EXPECT_EQ(findings[0].Text, c.want->text);
    EXPECT_EQ(findings[0].Suggestion, c.want->suggestion);
  }
}

// The pairs of charge thresholds that make TLP skip a battery's thresholds
// flag both settings of the pair; a working pair flags nothing.
TEST(CheckSettingsTest, ThresholdPairsTLPRefuses) {
  const std::string skipped = "TLP skips the charge thresholds of BAT0: ";
  struct PairCase {
    const char* name;
    types::StringMap settings;
    std::map<std::string, std::string> want;  // key -> text
  };
  const PairCase cases[] = {
      // One half refused: TLP skips the battery, so the other half goes too.
      {"start 100 with stop 100",
       {{"START_CHARGE_THRESH_BAT0", "100"}, {"STOP_CHARGE_THRESH_BAT0", "100"}},
       {{"START_CHARGE_THRESH_BAT0", "TLP expects a whole number from 0 to 99; so TLP skips the charge thresholds of BAT0"},
        {"STOP_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 is left out"}}},
      {"start 75.5",
       {{"START_CHARGE_THRESH_BAT0", "75.5"}, {"STOP_CHARGE_THRESH_BAT0", "80"}},
       {{"START_CHARGE_THRESH_BAT0", "TLP expects a whole number from 0 to 99; so TLP skips the charge thresholds of BAT0"},
        {"STOP_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 is left out"}}},
      {"stop 101",
       {{"START_CHARGE_THRESH_BAT1", "75"}, {"STOP_CHARGE_THRESH_BAT1", "101"}},
       {{"START_CHARGE_THRESH_BAT1", "TLP skips the charge thresholds of BAT1: STOP_CHARGE_THRESH_BAT1 is left out"},
        {"STOP_CHARGE_THRESH_BAT1",
         "TLP expects a whole number from 0 to 100; so TLP skips the charge thresholds of BAT1"}}},
      {"both refused, each for itself",
       {{"START_CHARGE_THRESH_BAT0", "x"}, {"STOP_CHARGE_THRESH_BAT0", "101"}},
       {{"START_CHARGE_THRESH_BAT0", "TLP expects a whole number from 0 to 99"},
        {"STOP_CHARGE_THRESH_BAT0", "TLP expects a whole number from 0 to 100"}}},
      {"start above stop",
       {{"START_CHARGE_THRESH_BAT0", "85"}, {"STOP_CHARGE_THRESH_BAT0", "80"}},
       {{"START_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 must be below STOP_CHARGE_THRESH_BAT0"},
        {"STOP_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 must be below STOP_CHARGE_THRESH_BAT0"}}},
      {"start equal to stop",
       {{"START_CHARGE_THRESH_BAT0", "80"}, {"STOP_CHARGE_THRESH_BAT0", "80"}},
       {{"START_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 must be below STOP_CHARGE_THRESH_BAT0"},
        {"STOP_CHARGE_THRESH_BAT0", skipped + "START_CHARGE_THRESH_BAT0 must be below STOP_CHARGE_THRESH_BAT0"}}},
      {"stop alone",
       {{"STOP_CHARGE_THRESH_BAT0", "80"}},
       {{"STOP_CHARGE_THRESH_BAT0", skipped + "STOP_CHARGE_THRESH_BAT0 needs START_CHARGE_THRESH_BAT0 beside it"}}},
      {"a working pair", {{"START_CHARGE_THRESH_BAT0", "75"}, {"STOP_CHARGE_THRESH_BAT0", "80"}}, {}},
      {"start off with a stop", {{"START_CHARGE_THRESH_BAT1", "0"}, {"STOP_CHARGE_THRESH_BAT1", "100"}}, {}},
      {"both unconfigured", {{"START_CHARGE_THRESH_BAT0", ""}, {"STOP_CHARGE_THRESH_BAT0", ""}}, {}},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> got;
    for (const Finding& f : CheckSettings(c.settings, "1.10.2")) {
      EXPECT_EQ(f.Kind, FindingKind::UnacceptedValue) << f.Key;
      got[f.Key] = f.Text;
    }
    EXPECT_EQ(got, c.want);
  }
  // A half that TLP takes from a drop-in stands in for the one left out.
  const types::StringMap dropIn = {{"START_CHARGE_THRESH_BAT0", "75"}, {"STOP_CHARGE_THRESH_BAT1", "60"}};
  EXPECT_TRUE(CheckSettings({{"STOP_CHARGE_THRESH_BAT0", "80"}}, "1.10.2", nullptr, true, &dropIn).empty());
  auto below = CheckSettings({{"START_CHARGE_THRESH_BAT1", "70"}}, "1.10.2", nullptr, true, &dropIn);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].Text, "TLP skips the charge thresholds of BAT1: START_CHARGE_THRESH_BAT1 must be below "
                           "STOP_CHARGE_THRESH_BAT1");
}

// The file holds what TLP takes: left-out settings only as comment lines,
// renamed ones under the new name (the later line's value when both names
// are given), refused ones kept for the validation to stop the apply.
TEST(SettingsForFileTest, LeftOutRenamedAndKept) {
  const types::StringMap settings = {{"CPU_ENERGY_PERF_POLICY_ON_AC", "performance"},
                                     {"CPU_HWP_ON_AC", "power"},
                                     {"CPU_TURBO_MODE_ON_BAT", "0"},
                                     {"TLP_ENABLE", "1"},
                                     {"USB_BLACKLIST", "1111:2222"}};
  const types::StringMap rationale = {{"USB_BLACKLIST", "keep the mouse awake"}};
  const auto findings = CheckSettings(settings, "1.5.0");
  FileSettings file = SettingsForFile(settings, rationale, findings);
  EXPECT_EQ(file.Settings, (types::StringMap{{"CPU_ENERGY_PERF_POLICY_ON_AC", "power"},
                                             {"TLP_ENABLE", "1"},
                                             {"USB_DENYLIST", "1111:2222"}}));
  EXPECT_EQ(file.Rationale, (types::StringMap{{"USB_DENYLIST", "keep the mouse awake"}}));
  ASSERT_EQ(file.LeftOut.size(), 1u);
  EXPECT_EQ(file.LeftOut[0].Key, "CPU_TURBO_MODE_ON_BAT");
  EXPECT_EQ(file.LeftOut[0].Reason, "not a TLP setting");

  const types::StringMap refused = {{"CPU_SCALING_GOVERNOR_ON_AC", "turbo"}};
  EXPECT_EQ(SettingsForFile(refused, {}, CheckSettings(refused)).Settings, refused);
}

// Values written otherwise than given, so that TLP reads them as meant:
// one layer of enclosing quotes off, USB IDs in lower case as sysfs writes
// them, words that are no USB ID left out; each with a note.
TEST(CheckSettingsTest, ValuesWrittenAsTLPReadsThem) {
  const std::string ids = " (TLP compares each word with a device's USB ID, vendor:product in four hex digits "
                          "each, as 046d:c52b)";
  struct WrittenCase {
    std::string key, value;
    FindingKind kind;
    std::optional<std::string> written;
    std::string text;
  };
  const WrittenCase cases[] = {
      {"DISK_IOSCHED", "\"mq-deadline\"", FindingKind::Note, "mq-deadline",
       "written as mq-deadline: its enclosing quotes are taken off"},
      {"SATA_LINKPWR_ON_BAT", "'med_power_with_dipm min_power'", FindingKind::Note, "med_power_with_dipm min_power",
       "written as \"med_power_with_dipm min_power\": its enclosing quotes are taken off"},
      {"WIFI_PWR_ON_BAT", "\"1\"", FindingKind::Note, "1",
       "written as 1: its enclosing quotes are taken off; TLP reads 1 as off"},
      // Quotes around a value with shell characters inside are no layer to take off.
      {"DISK_DEVICES", "\"a;b\"", FindingKind::Refused, std::nullopt,
       "refused when applying: invalid value for DISK_DEVICES: \"a;b\""},
      {"DISK_DEVICES", "\"\"sda\"\"", FindingKind::Refused, std::nullopt,
       "refused when applying: invalid value for DISK_DEVICES: \"\"sda\"\""},
      {"USB_DENYLIST", "046D:C52B", FindingKind::Note, "046d:c52b",
       "written as 046d:c52b: TLP compares USB IDs in lower case, as the kernel writes them"},
      {"USB_ALLOWLIST", "1111:2222 logitech-receiver", FindingKind::Note, "1111:2222",
       "written as 1111:2222: left out: logitech-receiver" + ids},
      {"USB_BLACKLIST", "\"0x046d:0xc52b 046D:c52b\"", FindingKind::Renamed, "046d:c52b",
       "written as 046d:c52b: its enclosing quotes are taken off; TLP compares USB IDs in lower case, as the kernel "
       "writes them; left out: 0x046d:0xc52b" + ids + "; TLP reads it as USB_DENYLIST since 1.4"},
      {"USB_DENYLIST", "logitech-receiver", FindingKind::UnacceptedValue, std::nullopt,
       "TLP expects USB IDs (vendor:product, four lower-case hex digits each, as 046d:c52b), separated by blanks"},
      {"USB_DENYLIST", "1111:2222 3333:4444", FindingKind::Note, std::nullopt, ""},  // as it stands: no finding
  };
  for (const WrittenCase& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const types::StringMap settings = {{c.key, c.value}};
    auto findings = CheckSettings(settings, "1.10.2");
    if (c.text.empty()) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Kind, c.kind);
    EXPECT_EQ(findings[0].Text, c.text);
    EXPECT_EQ(findings[0].Written, c.written);
    if (c.written) {
      FileSettings file = SettingsForFile(settings, {}, findings);
      ASSERT_EQ(file.Settings.size(), 1u);
      EXPECT_EQ(file.Settings.begin()->second, *c.written);
    }
  }
}

// What this machine offers decides too; what it is not known to offer flags
// nothing.
TEST(CheckSettingsTest, WhatTheMachineOffers) {
  types::SystemInfo known;
  known.Power.Governors = {"performance", "powersave"};
  known.Power.EnergyPerfPreferences = {"default", "performance", "balance_performance", "balance_power", "power"};
  known.Power.PlatformProfiles = {"low-power", "balanced", "performance"};
  known.Power.ASPMPolicies = {"default", "performance", "powersave"};
  known.Power.CPUDriver = "intel_pstate";
  auto battery = [](std::string name, bool thresholds, std::string tlpName, bool start) {
    types::BatteryCareInfo b;
    b.Name = std::move(name);
    b.Thresholds = thresholds;
    b.TLPName = std::move(tlpName);
    b.StartThreshold = start;
    return b;
  };
  known.Power.Batteries = {battery("BAT0", true, "BAT0", true), battery("CMB1", false, "BAT1", false)};
  types::StorageInfo nvme;
  nvme.Device = "/dev/nvme0n1";
  nvme.Type = "NVMe";
  nvme.Bus = "nvme";
  known.Hardware.StorageDevices = {nvme};
  const types::SystemInfo unknown;
  struct MachineCase {
    std::string key, value;
    std::optional<std::string> known;  // the finding's text on `known`; nothing: none
  };
  const MachineCase cases[] = {
      {"CPU_SCALING_GOVERNOR_ON_AC", "ondemand", "this machine offers: performance powersave"},
      {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave", std::nullopt},
      {"CPU_ENERGY_PERF_POLICY_ON_BAT", "balance-power", std::nullopt},  // written as balance_power
      {"CPU_ENERGY_PERF_POLICY_ON_AC", "normal", std::nullopt},          // written as default
      {"CPU_ENERGY_PERF_POLICY_ON_AC", "128", std::nullopt},
      {"PLATFORM_PROFILE_ON_BAT", "quiet", "this machine offers: low-power balanced performance"},
      {"PCIE_ASPM_ON_BAT", "powersupersave", "this machine offers: default performance powersave"},
      {"START_CHARGE_THRESH_BAT0", "75", std::nullopt},
      {"START_CHARGE_THRESH_BAT1", "75", "battery CMB1 has no charge thresholds to set"},
      {"DISK_APM_LEVEL_ON_AC", "254", "no effect here: no disk of this machine is a rotational SATA disk"},
      // intel_pstate takes active and passive; guided is amd-pstate's.
      {"CPU_DRIVER_OPMODE_ON_BAT", "guided", "this machine offers: active passive"},
      {"CPU_DRIVER_OPMODE_ON_AC", "passive", std::nullopt},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto findings = CheckSettings({{c.key, c.value}}, "1.10.2", &known);
    if (c.known) {
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_EQ(findings[0].Text, *c.known);
      EXPECT_EQ(findings[0].Kind, c.key.starts_with("DISK_") ? FindingKind::Note : FindingKind::UnacceptedValue);
    } else {
      EXPECT_TRUE(findings.empty()) << findings[0].Text;
    }
    EXPECT_TRUE(CheckSettings({{c.key, c.value}}, "1.10.2", &unknown).empty());
  }
  // amd-pstate offers guided too.
  types::SystemInfo amd;
  amd.Power.CPUDriver = "amd-pstate-epp";
  EXPECT_TRUE(CheckSettings({{"CPU_DRIVER_OPMODE_ON_BAT", "guided"}}, "1.10.2", &amd).empty());
  EXPECT_EQ(CheckSettings({{"CPU_DRIVER_OPMODE_ON_BAT", "turbo"}}, "1.10.2", &amd).size(), 1u);

  // A battery that takes a stop level alone needs no start threshold.
  types::SystemInfo stopOnly;
  stopOnly.Power.Batteries = {battery("BAT0", true, "BAT0", false)};
  EXPECT_EQ(CheckSettings({{"STOP_CHARGE_THRESH_BAT0", "80"}}, "1.10.2", &stopOnly).size(), 0u);
  EXPECT_EQ(CheckSettings({{"STOP_CHARGE_THRESH_BAT0", "80"}}, "1.10.2", &known).size(), 1u);

  // Batteries known, none of them the one named.
  types::SystemInfo oneBattery;
  oneBattery.Power.Batteries = {battery("BAT1", true, "BAT1", true)};
  auto findings = CheckSettings({{"START_CHARGE_THRESH_BAT0", "75"}}, "1.10.2", &oneBattery);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Text, "this machine has no battery BAT0");
}

TEST(CheckSettingsTest, OneFindingPerFlaggedSettingInKeyOrder) {
  types::StringMap settings = {
      {"TLP_ENABLE", "1"},
      {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
      {"CPU_SCALING_GOVERNOR_ON_BAT", "turbo"},
      {"CPU_TURBO_MODE_ON_BAT", "0"},
      {"DISK_DEVICES", "a,b"},
      {"START_CHARGE_THRESH_BAT0", "75"},
      {"STOP_CHARGE_THRESH_BAT0", "80"},
      {"USB_AUTOSUSPEND", "1"},
      {"cpu_boost_on_ac", "1"},
  };
  std::vector<std::string> keys;
  for (const Finding& f : CheckSettings(settings)) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"CPU_SCALING_GOVERNOR_ON_BAT", "CPU_TURBO_MODE_ON_BAT", "DISK_DEVICES",
                                            "cpu_boost_on_ac"}));
}

TEST(CheckSettingsTest, CleanConfigurationHasNoFinding) {
  types::StringMap settings = {
      {"TLP_ENABLE", "1"},
      {"TLP_DEFAULT_MODE", "AC"},
      {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
      {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
      {"CPU_ENERGY_PERF_POLICY_ON_BAT", "balance_power"},
      {"CPU_BOOST_ON_BAT", "0"},
      {"PLATFORM_PROFILE_ON_BAT", "low-power"},
      {"DISK_APM_LEVEL_ON_BAT", "128 128"},
      {"SATA_LINKPWR_ON_BAT", "med_power_with_dipm min_power"},
      {"RUNTIME_PM_ON_BAT", "auto"},
      {"USB_AUTOSUSPEND", "1"},
      {"USB_DENYLIST", "1111:2222 3333:4444"},
      {"WIFI_PWR_ON_BAT", "on"},
      {"SOUND_POWER_SAVE_ON_BAT", "1"},
      {"START_CHARGE_THRESH_BAT0", "75"},
      {"STOP_CHARGE_THRESH_BAT0", "80"},
  };
  for (const char* version : {"", "1.5.0", "1.9.1"}) {
    SCOPED_TRACE(version);
    auto findings = CheckSettings(settings, version);
    EXPECT_TRUE(findings.empty()) << findings.front().Key << ": " << findings.front().Text;
  }
}

// The texts of Refused findings are those of the validation itself.
TEST(CheckSettingsTest, RefusedTextIsTheValidationsOwn) {
  const Manager manager = NewManager(utils::NewLoggerWithOutput(-1));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"TLP_ENABLE", " 1"}, {"CPU_SCALING_GOVERNOR_ON_AC", "Powersave"}, {"WIFI_PWR_ON_AC", "on`id`"}}) {
    SCOPED_TRACE(key + "=" + value);
    types::TLPConfiguration config;
    config.Settings = {{key, value}};
    auto valid = manager.ValidateConfig(&config);
    ASSERT_FALSE(valid);
    auto findings = CheckSettings(config.Settings);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].Kind, FindingKind::Refused);
    EXPECT_EQ(findings[0].Text, "refused when applying: " + valid.error().Text());
  }
}

// IsTLPName and IsTLPValue say of each setting line, as the configuration
// file holds it, what TLP's own reader (tlp-readconfs) does with it: the
// reader's pattern is taken from TLP's package and run by perl.
TEST(CheckSettingsTest, LineGrammarIsThatOfTLPsReader) {
  auto ref = testutil::LoadTLPReference();
  if (!ref) return;
  const std::string readconfs = ref->Read("usr/share/tlp/tlp-readconfs");
  const std::string trim = "$line =~ s/\\s+$//;";
  ASSERT_NE(readconfs.find(trim), std::string::npos) << "tlp-readconfs no longer trims lines as expected";
  const std::string start = "if ( $line =~ /^(?<name>";
  std::size_t at = readconfs.find(start);
  ASSERT_NE(at, std::string::npos) << "tlp-readconfs holds no setting line pattern";
  at += std::string("if ( $line =~ ").size();
  std::size_t end = readconfs.find(" ) {", at);
  ASSERT_NE(end, std::string::npos);
  const std::string pattern = readconfs.substr(at, end - at);

  const std::vector<std::pair<std::string, std::string>> lines = {
      {"TLP_ENABLE", "1"},       {"tlp_enable", "1"},          {"START_CHARGE_THRESH_BAT0", "75"},
      {"BAT0_START", "75"},      {"_X", "1"},                  {"X1Y", "1"},
      {"A", ""},                 {"\xC3\x84_B", "1"},          {"DISK_DEVICES", "nvme0n1 sda"},
      {"DISK_DEVICES", " lead"}, {"DISK_DEVICES", "trail "},   {"DISK_DEVICES", "a,b"},
      {"DISK_DEVICES", "1/2"},   {"DISK_DEVICES", "x=1"},      {"DISK_DEVICES", "wifi  wwan"},
      {"DISK_DEVICES", "\xC3\xBC"}, {"DISK_DEVICES", "a\"b"},  {"DISK_DEVICES", "a\tb"},
      {"DISK_DEVICES", "b\t"},   {"DISK_DEVICES", "ok-1_2.3:4"}, {"DISK_DEVICES", "a'b"},
  };
  testing::TempDir dir;
  std::string input;
  for (const auto& [key, value] : lines) input += key + "=" + SettingValueText(value) + "\n";
  dir.WriteFile("lines", input);
  dir.WriteFile("read.pl",
                "while (my $line = <STDIN>) {\n"
                "  chomp $line;\n  " + trim + "\n"
                "  if ( $line =~ " + pattern + " ) {\n"
                "    print \"$+{name}\\t\", $+{val_dquoted} // $+{val_bare}, \"\\n\";\n"
                "  } else {\n    print \"-\\n\";\n  }\n}\n");
  std::string command = "perl '" + dir.Path("read.pl") + "' < '" + dir.Path("lines") + "'";
  FILE* perl = ::popen(command.c_str(), "r");
  ASSERT_NE(perl, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, perl)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(perl), 0) << "perl failed on: " << pattern;

  std::istringstream read(out);
  for (const auto& [key, value] : lines) {
    SCOPED_TRACE(key + "=" + SettingValueText(value));
    std::string got;
    ASSERT_TRUE(std::getline(read, got));
    bool kept = IsTLPName(key) && IsTLPValue(value);
    EXPECT_EQ(got, kept ? key + "\t" + value : "-");
  }
}

}  // namespace
}  // namespace kelvora::tlp

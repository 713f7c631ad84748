/*
 * Checks which power controls a machine is found to offer (CPU governors and preferences, battery
 * charge thresholds) and whether it runs on mains, from sys and proc trees written into temporary
 * roots. The tests go from complete fixture machines to a nearly empty tree, and then to tables
 * that vary one subject at a time. Throughout, an optional bool keeps "no" apart from "cannot
 * tell", and the expectations depend on that difference. Results of gatherPowerFacts are compared
 * through expectFacts, which names the differing field; the mains test uses readAdapters directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/laptop.h"
#include "support/machines.h"
#include "support/test_support.h"
#include "system/gatherers.h"

namespace kelvora::system {
namespace {

using testing::TempDir;

// Turns the three states into words, so a failed comparison prints "unknown" or "false" and the
// two cannot be mistaken for each other.
std::string describe(const std::optional<bool>& flag) { return flag ? (*flag ? "true" : "false") : "unknown"; }

// Compares field by field so that a failure shows which fact differs; comparing just the two
// structs would report little more than that they are unequal.
void expectFacts(const types::PowerFacts& got, const types::PowerFacts& want) {
  EXPECT_EQ(got.CPUDriver, want.CPUDriver);
  EXPECT_EQ(got.CPUDriverMode, want.CPUDriverMode);
  EXPECT_EQ(got.Governors, want.Governors);
  EXPECT_EQ(got.EnergyPerfPreferences, want.EnergyPerfPreferences);
  EXPECT_EQ(got.PlatformProfiles, want.PlatformProfiles);
  EXPECT_EQ(got.ASPMPolicies, want.ASPMPolicies);
  EXPECT_EQ(describe(got.WiFi), describe(want.WiFi));
  // The loop indexes both lists, so their sizes must match first. A failing ASSERT leaves this
  // helper but not its caller, whose loop goes on with the next case.
  ASSERT_EQ(got.Batteries.size(), want.Batteries.size());
  for (std::size_t i = 0; i < got.Batteries.size(); ++i) {
    SCOPED_TRACE(want.Batteries[i].Name);
    const types::BatteryCareInfo& g = got.Batteries[i];
    const types::BatteryCareInfo& w = want.Batteries[i];
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.TLPName, w.TLPName);
    EXPECT_EQ(describe(g.Thresholds), describe(w.Thresholds));
    EXPECT_EQ(g.StartThreshold, w.StartThreshold);
    EXPECT_EQ(g.StopLevels, w.StopLevels);
    EXPECT_EQ(g.StartFile, w.StartFile);
    EXPECT_EQ(g.StopFile, w.StopFile);
  }
  // Catches a difference in a field that is not listed above, for instance one added to the struct
  // later.
  EXPECT_EQ(got, want);
}

TEST(PowerFactsTest, EachFixtureMachine) {
  for (const testing::FixtureMachine& machine : testing::FixtureMachines()) {
    SCOPED_TRACE(machine.Name);
    TempDir dir;
    testing::WriteFixtureMachine(machine, dir.Root());
    // The expected facts and disks travel with the machine's description, so a new fixture machine
    // is tested without a change here.
    expectFacts(gatherPowerFacts(dir.Root()), machine.Power);
    EXPECT_EQ(gatherStorageInfo(dir.Root()), machine.Disks);
  }
}

// Missing files are unknown facts, never "none offered": an empty tree, and
// the fixture laptop, which has cpu0's governor and a battery with the
// kernel's threshold files, and nothing else of what the kernel offers.
TEST(PowerFactsTest, MissingFilesLeaveFactsUnknown) {
  TempDir empty;
  expectFacts(gatherPowerFacts(empty.Root()), types::PowerFacts{});
  TempDir laptop;
  testing::WriteLaptop(laptop);
  types::PowerFacts want;
  // The reference stays valid because no further battery is added; another emplace_back could move
  // the elements.
  types::BatteryCareInfo& bat0 = want.Batteries.emplace_back();
  bat0.Name = bat0.TLPName = "BAT0";
  bat0.Thresholds = true;
  bat0.StartThreshold = true;
  // File names are expected as they are on a running system, with a leading slash and without the
  // temporary root.
  bat0.StartFile = "/sys/class/power_supply/BAT0/charge_control_start_threshold";
  bat0.StopFile = "/sys/class/power_supply/BAT0/charge_control_end_threshold";
  expectFacts(gatherPowerFacts(laptop.Root()), want);
}

TEST(PowerFactsTest, GovernorsAndPreferencesCommonToAllCPUs) {
  TempDir dir;
  const std::string cpu = "sys/devices/system/cpu/";
  // The result is what the CPUs have in common: powersave drops out because cpu1 lacks it, and
  // schedutil because cpu0 and cpu1 do.
  dir.WriteFile(cpu + "cpu0/cpufreq/scaling_available_governors", "ondemand performance powersave \n");
  dir.WriteFile(cpu + "cpu0/cpufreq/scaling_driver", "acpi-cpufreq\n");
  dir.WriteFile(cpu + "cpu1/cpufreq/scaling_available_governors", "performance ondemand\n");
  dir.WriteFile(cpu + "cpu1/cpufreq/energy_performance_available_preferences", "default power \n");
  dir.MakeDir(cpu + "cpu2");  // offline: no say
  dir.WriteFile(cpu + "cpu10/cpufreq/scaling_available_governors", "schedutil ondemand performance \n");
  dir.WriteFile(cpu + "cpufreq/policy0/scaling_available_governors", "userspace \n");  // not a CPU
  types::PowerFacts facts = gatherPowerFacts(dir.Root());
  EXPECT_EQ(facts.CPUDriver, "acpi-cpufreq");
  EXPECT_EQ(facts.CPUDriverMode, "");
  // If the offline cpu2 counted as offering nothing, or policy0 with its lone userspace counted as
  // a CPU, no governor would be left.
  EXPECT_EQ(facts.Governors, (std::vector<std::string>{"ondemand", "performance"}));
  // Just cpu1 has a preferences file. A CPU without one is passed over and does not empty the
  // list.
  EXPECT_EQ(facts.EnergyPerfPreferences, (std::vector<std::string>{"default", "power"}));
}

TEST(PowerFactsTest, BatteryChargeThresholds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    std::vector<types::BatteryCareInfo> want;
  };
  const std::string ps = "sys/class/power_supply/";
  // The defaults describe a battery without a start level, control files or fixed stop levels, so
  // the cases spell out just what differs.
  auto battery = [](std::string name, std::string tlpName, std::optional<bool> thresholds, bool start = false,
                    std::string startFile = "", std::string stopFile = "", std::vector<std::string> levels = {}) {
    types::BatteryCareInfo b;
    b.Name = std::move(name);
    b.TLPName = std::move(tlpName);
    b.Thresholds = thresholds;
    b.StartThreshold = start;
    b.StartFile = std::move(startFile);
    b.StopFile = std::move(stopFile);
    b.StopLevels = std::move(levels);
    return b;
  };
  const std::string bat0 = "/sys/class/power_supply/BAT0/";
  // These paths are written as the result must show them. The cases use substr(1) to drop the
  // leading slash when creating the same file below the root.
  const std::string conservation = "/sys/bus/platform/drivers/ideapad_acpi/VPC2004:00/conservation_mode";
  const std::string huawei = "/sys/devices/platform/huawei-wmi/charge_control_thresholds";
  const std::string lg = "/sys/devices/platform/lg-laptop/battery_care_limit";
  // Thresholds is true when a stop level can be set, false when none can, and empty when the files
  // do not settle it, as with acpi_call. Where fixed values are accepted, StopLevels lists them,
  // such as 80 and 100. TLPName can differ from the kernel's name: BATT and CMB0 become BAT0, CMB1
  // becomes BAT1, and BAT2 has none. The last case also fixes the order, by name with capitals
  // before lower-case letters, and leaves out the empty bay and the batteries of other devices.
  const Case cases[] = {
      {"the kernel's files",
       {{ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/charge_control_start_threshold", "40\n"},
        {ps + "BAT0/charge_control_end_threshold", "80\n"}},
       {battery("BAT0", "BAT0", true, true, bat0 + "charge_control_start_threshold",
                bat0 + "charge_control_end_threshold")}},
      {"a ThinkPad's files before kernel 5.9",
       {{ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/charge_start_threshold", "40\n"},
        {ps + "BAT0/charge_stop_threshold", "80\n"}},
       {battery("BAT0", "BAT0", true, true, bat0 + "charge_start_threshold", bat0 + "charge_stop_threshold")}},
      {"tp_smapi",
       {{ps + "BAT1/type", "Battery\n"},
        {"sys/devices/platform/smapi/BAT1/start_charge_thresh", "40\n"},
        {"sys/devices/platform/smapi/BAT1/stop_charge_thresh", "80\n"}},
       {battery("BAT1", "BAT1", true, true, "/sys/devices/platform/smapi/BAT1/start_charge_thresh",
                "/sys/devices/platform/smapi/BAT1/stop_charge_thresh")}},
      {"a stop level alone (ASUS)",
       {{ps + "BATT/type", "Battery\n"}, {ps + "BATT/charge_control_end_threshold", "100\n"}},
       {battery("BATT", "BAT0", true, false, "", "/sys/class/power_supply/BATT/charge_control_end_threshold")}},
      {"a start level alone is none",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/charge_control_start_threshold", "40\n"}},
       {battery("BAT0", "BAT0", false)}},
      {"a conservation mode serves the main battery only",
       {{ps + "BAT0/type", "Battery\n"},
        {ps + "BAT1/type", "Battery\n"},
        {conservation.substr(1), "0\n"}},
       {battery("BAT0", "BAT0", true, false, "", conservation, {"0", "1"}), battery("BAT1", "BAT1", false)}},
      {"Huawei's one file for both levels",
       {{ps + "BAT0/type", "Battery\n"}, {huawei.substr(1), "0 100\n"}},
       {battery("BAT0", "BAT0", true, true, huawei, huawei)}},
      {"LG's care limit",
       {{ps + "CMB0/type", "Battery\n"}, {lg.substr(1), "100\n"}},
       {battery("CMB0", "BAT0", true, false, "", lg, {"80", "100"})}},
      {"LG's care limit reading 0 is no support",
       {{ps + "CMB0/type", "Battery\n"}, {lg.substr(1), "0\n"}},
       {battery("CMB0", "BAT0", false)}},
      {"an older ThinkPad with acpi_call may take them",
       {{ps + "BAT0/type", "Battery\n"}, {"sys/devices/platform/thinkpad_acpi/uevent", "\n"}, {"proc/acpi/call", ""}},
       {battery("BAT0", "BAT0", std::nullopt)}},
      {"a ThinkPad without acpi_call takes none",
       {{ps + "BAT0/type", "Battery\n"}, {"sys/devices/platform/thinkpad_acpi/uevent", "\n"}},
       {battery("BAT0", "BAT0", false)}},
      {"only the machine's own batteries",
       {{ps + "AC/type", "Mains\n"},
        {ps + "BAT1/type", "Battery\n"},
        {ps + "BAT1/present", "0\n"},  // an empty bay
        {ps + "hidpp_battery_0/type", "Battery\n"},
        {ps + "ps-controller-battery-aa:bb:cc:dd:ee:ff/type", "Battery\n"},
        {ps + "ps-controller-battery-aa:bb:cc:dd:ee:ff/scope", "Device\n"},
        {ps + "sbs-charger/type", "Battery\n"},
        {ps + "axp20x-battery/type", "Battery\n"},
        {ps + "CMB1/type", "Battery\n"},
        {ps + "BAT2/type", "Battery\n"}},
       {battery("BAT2", "", false), battery("CMB1", "BAT1", false), battery("axp20x-battery", "", false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, content] : c.files) dir.WriteFile(rel, content);
    types::PowerFacts want;
    want.Batteries = c.want;
    types::PowerFacts got = gatherPowerFacts(dir.Root());
    // These cases are about batteries, so the WiFi answer is taken out of the comparison. The CPU,
    // profile and ASPM facts must still be unknown, as no file for them exists.
    got.WiFi = want.WiFi;
    expectFacts(got, want);
  }
}

// Whether the machine runs on mains, the one rule of the inventory, the
// read-back and the measurement: a Mains supply, or a USB Power Delivery
// source (the active usb_type PD or PD_PPS, as TLP reads it), whose online
// reads exactly 1; any one online is enough. Supplies TLP passes over, other
// USB supplies, batteries and an adapter without a readable online tell
// nothing.
TEST(AdaptersTest, OnMainsFromTheSuppliesTLPCounts) {
  const std::string ps = "sys/class/power_supply/";
  struct Supply {
    // An empty string means that the file is not created, which differs from a file with odd
    // content.
    std::string name, type, usbType, online;  // empty: no such file
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    // False needs a counted supply that reads as offline; without such a supply the answer is
    // empty, not false.
    std::optional<bool> onMains;
    std::vector<std::string> online;
  };
  // With ACAD at 0 and ADP1 and USBC at 1 the answer is true, and both online names are listed. "1
  // " with a blank was read but is not exactly 1, so it means offline and not unknown. For USB the
  // bracketed word decides: "[C] PD PD_PPS" mentions PD, but C is active, so the supply is not
  // counted.
  const std::vector<Case> cases = {
      {"no supply", {}, std::nullopt, {}},
      {"mains online", {{"AC", "Mains", "", "1"}}, true, {"AC"}},
      {"mains offline", {{"AC", "Mains", "", "0"}}, false, {}},
      {"any name", {{"ADP2", "Mains", "", "1"}}, true, {"ADP2"}},
      {"one of two online, whichever comes first",
       {{"ACAD", "Mains", "", "0"}, {"ADP1", "Mains", "", "1"}, {"USBC", "Mains", "", "1"}},
       true,
       {"ADP1", "USBC"}},
      {"only exactly 1 is online", {{"AC", "Mains", "", "1 "}}, false, {}},
      {"no online file", {{"AC", "Mains", "", ""}}, std::nullopt, {}},
      {"no type", {{"AC", "", "", "1"}}, std::nullopt, {}},
      {"a battery's online", {{"BAT0", "Battery", "", "1"}}, std::nullopt, {}},
      {"USB PD online", {{"ucsi-source-psy-USBC000:001", "USB", "C [PD] PD_PPS", "1"}}, true,
       {"ucsi-source-psy-USBC000:001"}},
      {"USB PD_PPS online", {{"ucsi-source-psy-USBC000:002", "USB", "C PD [PD_PPS]", "1"}}, true,
       {"ucsi-source-psy-USBC000:002"}},
      {"USB PD offline", {{"ucsi-source-psy-USBC000:001", "USB", "C [PD] PD_PPS", "0"}}, false, {}},
      {"USB PD offline, mains online",
       {{"AC", "Mains", "", "1"}, {"ucsi-source-psy-USBC000:001", "USB", "C [PD] PD_PPS", "0"}},
       true,
       {"AC"}},
      {"USB without PD", {{"usb0", "USB", "[SDP] DCP CDP", "1"}}, std::nullopt, {}},
      {"USB PD not the active type", {{"usb1", "USB", "[C] PD PD_PPS", "1"}}, std::nullopt, {}},
      {"USB without usb_type", {{"usb2", "USB", "", "1"}}, std::nullopt, {}},
      {"a supply TLP passes over", {{"sbs-charger", "Mains", "", "1"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Creates the directory even when a case has no supplies, so "no supply" is tested with an
    // empty directory and not a missing one.
    dir.MakeDir(ps);
    for (const Supply& s : c.supplies) {
      dir.MakeDir(ps + s.name);
      if (!s.type.empty()) dir.WriteFile(ps + s.name + "/type", s.type + "\n");
      if (!s.usbType.empty()) dir.WriteFile(ps + s.name + "/usb_type", s.usbType + "\n");
      // A newline follows the value, as in the kernel's files. It must be dropped before the
      // comparison with 1, while the blank in "1 " has to stay.
      if (!s.online.empty()) dir.WriteFile(ps + s.name + "/online", s.online + "\n");
    }
    const AdapterReading adapters = readAdapters(dir.Root());
    EXPECT_EQ(describe(adapters.OnMains()), describe(c.onMains));
    // The list holds counted supplies alone: the battery and the plain USB supply also read 1 but
    // must not appear in it.
    EXPECT_EQ(adapters.Online, c.online);
  }
}

}  // namespace
}  // namespace kelvora::system

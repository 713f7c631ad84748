#include "tlp/changes.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace kelvora::tlp {
namespace {

const std::string heading = "\nEvery setting whose value TLP will use changes:\n";
const std::string tlpFile = "/etc/tlp.conf";
const std::string dropIn = "/etc/tlp.d/10-custom.conf";

// name, value, file ("" for TLP's defaults).
using Entry = std::tuple<std::string, std::string, std::string>;
MergedConfig merged(const std::vector<Entry>& entries) {
  MergedConfig config;
  int line = 0;
  for (const auto& [name, value, file] : entries) config[name] = MergedSetting{value, {{file, ++line}}};
  return config;
}

TEST(ChangesTest, BlockTexts) {
  struct Case {
    const char* name;
    std::vector<Entry> before;
    std::vector<Entry> after;
    std::string block;
  };
  const Case cases[] = {
      {"nothing at all", {}, {}, ""},
      // Empty is as good as unset: no change either way.
      {"empty values come and go", {{"USB_DENYLIST", "", tlpFile}}, {{"USB_ALLOWLIST", "", ""}}, ""},
      {"same value from another place", {{"TLP_ENABLE", "1", ""}}, {{"TLP_ENABLE", "1", tlpFile}}, ""},
      {"changed value in the file",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "performance", tlpFile}},
       {{"CPU_SCALING_GOVERNOR_ON_AC", "powersave", tlpFile}},
       heading + "  CPU_SCALING_GOVERNOR_ON_AC: performance \u2192 powersave\n"},
      // What TLP used before came from its defaults or a drop-in: the source
      // is named, so the user sees what the new file overrides.
      {"a default and a drop-in overridden",
       {{"DISK_DEVICES", "nvme0n1 sda", ""}, {"START_CHARGE_THRESH_BAT0", "75", dropIn}},
       {{"DISK_DEVICES", "nvme0n1", tlpFile}, {"START_CHARGE_THRESH_BAT0", "60", tlpFile}},
       heading + "  DISK_DEVICES: \"nvme0n1 sda\" (default) \u2192 nvme0n1\n" +
           "  START_CHARGE_THRESH_BAT0: 75 (/etc/tlp.d/10-custom.conf) \u2192 60\n"},
      // A setting only the old file held: what TLP falls back to.
      {"fallback to the default or a drop-in, or nothing",
       {{"A_KEY", "1", tlpFile}, {"B_KEY", "x", tlpFile}, {"WIFI_PWR_ON_AC", "on", tlpFile}},
       {{"A_KEY", "2", dropIn}, {"WIFI_PWR_ON_AC", "off", ""}},
       heading + "  A_KEY: 1 \u2192 2 (/etc/tlp.d/10-custom.conf)\n" + "  B_KEY: x \u2192 (dropped)\n" +
           "  WIFI_PWR_ON_AC: on \u2192 off (default)\n"},
      // Defaults back once TLP_DISABLE_DEFAULTS=1 is gone, and what only
      // the new file sets.
      {"defaults back and settings new",
       {{"TLP_DISABLE_DEFAULTS", "1", tlpFile}, {"TLP_ENABLE", "1", ""}},
       {{"CPU_BOOST_ON_AC", "1", tlpFile}, {"TLP_ENABLE", "1", ""}, {"USB_AUTOSUSPEND", "1", ""}},
       heading + "  CPU_BOOST_ON_AC: (not set) \u2192 1\n" + "  TLP_DISABLE_DEFAULTS: 1 \u2192 (dropped)\n" +
           "  USB_AUTOSUSPEND: (not set) \u2192 1 (default)\n"},
      {"added settings listed among the others",
       {{"B_KEY", "1", tlpFile}, {"D_KEY", "x", tlpFile}},
       {{"A_KEY", "a", tlpFile}, {"B_KEY", "2", tlpFile}, {"C_KEY", "c", tlpFile}},
       heading + "  A_KEY: (not set) \u2192 a\n" + "  B_KEY: 1 \u2192 2\n" + "  C_KEY: (not set) \u2192 c\n" +
           "  D_KEY: x \u2192 (dropped)\n"},
      // A difference in blanks alone must be visible: values are shown as the
      // file holds them, in quotes when empty or holding a blank.
      {"values as a file holds them",
       {{"DISK_DEVICES", "nvme0n1 sda", tlpFile}, {"WIFI_PWR_ON_AC", "", tlpFile}},
       {{"DISK_DEVICES", "nvme0n1  sda", tlpFile}, {"WIFI_PWR_ON_AC", "off", tlpFile}},
       heading + "  DISK_DEVICES: \"nvme0n1 sda\" \u2192 \"nvme0n1  sda\"\n" + "  WIFI_PWR_ON_AC: \"\" \u2192 off\n"},
      // A hand-edited file can hold anything a line may; none of it reaches
      // the terminal as a control sequence.
      {"control characters shown as blanks",
       {{"K\x1b[2J", "a\tb", "/etc/tlp.d/x\x1b.conf"}},
       {},
       heading + "  K [2J: \"a b\" (/etc/tlp.d/x .conf) \u2192 (dropped)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangesBlock(merged(c.before), merged(c.after), tlpFile), c.block);
  }
}

}  // namespace
}  // namespace kelvora::tlp

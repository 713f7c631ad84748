#include <string>

#include <gtest/gtest.h>

#include "tlp/changes.h"

namespace kelvora::tlp {
namespace {

const std::string heading = "\nChanges against the current TLP file:\n";

TEST(ChangesTest, BlockTexts) {
  struct Case {
    const char* name;
    types::StringMap current;
    types::StringMap next;
    AddedSettings added;
    std::string block;
  };
  const Case cases[] = {
      {"nothing in either file", {}, {}, AddedSettings::Listed, ""},
      {"no current settings, added ones hidden", {}, {{"TLP_ENABLE", "1"}}, AddedSettings::Hidden, ""},
      {"same settings", {{"TLP_ENABLE", "1"}}, {{"TLP_ENABLE", "1"}}, AddedSettings::Listed, ""},
      {"added settings hidden",
       {{"TLP_ENABLE", "1"}},
       {{"TLP_ENABLE", "1"}, {"CPU_BOOST_ON_BAT", "0"}},
       AddedSettings::Hidden,
       ""},
      {"changed value",
       {{"CPU_SCALING_GOVERNOR_ON_AC", "performance"}},
       {{"CPU_SCALING_GOVERNOR_ON_AC", "powersave"}},
       AddedSettings::Hidden,
       heading + "  CPU_SCALING_GOVERNOR_ON_AC: performance \u2192 powersave\n"},
      {"hand-set thresholds dropped, in key order with a change",
       {{"TLP_ENABLE", "1"},
        {"START_CHARGE_THRESH_BAT0", "75"},
        {"STOP_CHARGE_THRESH_BAT0", "80"},
        {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"}},
       {{"TLP_ENABLE", "1"}, {"CPU_SCALING_GOVERNOR_ON_BAT", "schedutil"}},
       AddedSettings::Hidden,
       heading + "  CPU_SCALING_GOVERNOR_ON_BAT: powersave \u2192 schedutil\n" +
           "  START_CHARGE_THRESH_BAT0: 75 \u2192 (dropped)\n" + "  STOP_CHARGE_THRESH_BAT0: 80 \u2192 (dropped)\n"},
      {"added settings listed among the others",
       {{"B_KEY", "1"}, {"D_KEY", "x"}},
       {{"A_KEY", "a"}, {"B_KEY", "2"}, {"C_KEY", "c"}},
       AddedSettings::Listed,
       heading + "  A_KEY: (not set) \u2192 a\n" + "  B_KEY: 1 \u2192 2\n" + "  C_KEY: (not set) \u2192 c\n" +
           "  D_KEY: x \u2192 (dropped)\n"},
      {"everything added to an empty file",
       {},
       {{"TLP_ENABLE", "1"}},
       AddedSettings::Listed,
       heading + "  TLP_ENABLE: (not set) \u2192 1\n"},
      // A difference in blanks alone must be visible: values are shown as the
      // file holds them, in quotes when empty or holding a blank.
      {"values as the file holds them",
       {{"DISK_DEVICES", "nvme0n1 sda"}, {"WIFI_PWR_ON_AC", ""}, {"USB_DENYLIST", "1"}},
       {{"DISK_DEVICES", "nvme0n1  sda"}, {"WIFI_PWR_ON_AC", "off"}, {"USB_DENYLIST", "1 "}},
       AddedSettings::Hidden,
       heading + "  DISK_DEVICES: \"nvme0n1 sda\" \u2192 \"nvme0n1  sda\"\n" + "  USB_DENYLIST: 1 \u2192 \"1 \"\n" +
           "  WIFI_PWR_ON_AC: \"\" \u2192 off\n"},
      // A hand-edited file can hold anything a line may; none of it reaches
      // the terminal as a control sequence.
      {"control characters shown as blanks",
       {{"K\x1b[2J", "a\tb"}},
       {},
       AddedSettings::Hidden,
       heading + "  K [2J: \"a b\" \u2192 (dropped)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangesBlock(c.current, c.next, c.added), c.block);
  }
}

}  // namespace
}  // namespace kelvora::tlp

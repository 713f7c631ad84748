#include "tlp/own_settings.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/config_file.h"
#include "tlp/config_paths.h"

namespace kelvora::tlp {
namespace {

constexpr Release r1_8{1, 8}, r1_10{1, 10};

// A file as Kelvora writes it, with a kept section.
std::string generatedFile() {
  types::TLPConfiguration config;
  config.Description = "Longevity";
  config.Settings = {{"START_CHARGE_THRESH_BAT0", "75"}, {"STOP_CHARGE_THRESH_BAT0", "80"}, {"TLP_ENABLE", "1"}};
  config.Rationale = {{"STOP_CHARGE_THRESH_BAT0", "stop at 80 %"}};
  config.Warnings = {"Check the battery"};
  FileExtras extras;
  extras.Kept = {{"DISK_DEVICES", "nvme0n1"}, {"USB_DENYLIST", "1111:2222"}};
  extras.LeftOut = {{"CPU_TURBO_MODE_ON_BAT", "0", "not a TLP setting"}};
  return FormatConfigFile(config, "2027-01-01 10:00:00", extras);
}

// In a file Kelvora wrote, the user's own lines are those of its kept
// section and the setting lines added since, outside the layout it writes.
TEST(OwnSettingsTest, OwnLinesOfAGeneratedFile) {
  const std::string file = generatedFile();
  ASSERT_TRUE(IsGeneratedFile(file));
  EXPECT_FALSE(IsGeneratedFile("# by hand\nTLP_ENABLE=1\n"));
  auto namesOf = [](const std::string& text) {
    std::set<std::string> names;
    const std::set<int> own = OwnLinesOfGeneratedFile(text);
    int number = 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++number;
      if (own.contains(number)) names.insert(text.substr(start, text.find('=', start) - start));
    }
    return names;
  };
  EXPECT_EQ(namesOf(file), (std::set<std::string>{"DISK_DEVICES", "USB_DENYLIST"}));
  // Added at the end, and put beside a setting of the configuration.
  std::string edited = file + "WIFI_PWR_ON_BAT=off\n";
  const std::string tlpEnable = "\nTLP_ENABLE=1\n";
  edited.replace(edited.find(tlpEnable), tlpEnable.size(), "\nTLP_ENABLE=1\nSOUND_POWER_SAVE_ON_BAT=1\n");
  EXPECT_EQ(namesOf(edited), (std::set<std::string>{"DISK_DEVICES", "SOUND_POWER_SAVE_ON_BAT", "TLP_ENABLE",
                                                   "USB_DENYLIST", "WIFI_PWR_ON_BAT"}));
}

// Whose settings a new file offers to keep: a hand-kept file's, all of
// them; a generated file's, its kept section's; with no file TLP reads, an
// /etc/default/tlp the release ignores.
TEST(OwnSettingsTest, TheUsersOwnSettings) {
  struct Case {
    const char* name;
    Release release;
    std::optional<std::string> tlpConf, defaultTLP;
    std::string file;
    bool ignored;
    types::StringMap want;
  };
  const std::string handKept = "# by hand\nTLP_ENABLE=1\nUSB_DENYLIST=\"1111:2222\"\n";
  const Case cases[] = {
      {"a hand-kept file", r1_10, handKept, std::nullopt, "/etc/tlp.conf", false,
       {{"TLP_ENABLE", "1"}, {"USB_DENYLIST", "1111:2222"}}},
      {"a generated file", r1_10, generatedFile(), handKept, "/etc/tlp.conf", false,
       {{"DISK_DEVICES", "nvme0n1"}, {"USB_DENYLIST", "1111:2222"}}},
      {"1.10 ignores /etc/default/tlp", r1_10, std::nullopt, handKept, "/etc/default/tlp", true,
       {{"TLP_ENABLE", "1"}, {"USB_DENYLIST", "1111:2222"}}},
      {"1.8 reads it", r1_8, std::nullopt, handKept, "/etc/default/tlp", false,
       {{"TLP_ENABLE", "1"}, {"USB_DENYLIST", "1111:2222"}}},
      {"nothing at all", r1_10, std::nullopt, std::nullopt, "/etc/tlp.conf", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    if (c.tlpConf) root.WriteFile("etc/tlp.conf", *c.tlpConf);
    if (c.defaultTLP) root.WriteFile("etc/default/tlp", *c.defaultTLP);
    auto files = ReadTLPConfigFiles(root.Root(), c.release);
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    auto own = UsersOwnSettings(*files, MergeConfig(*files));
    ASSERT_TRUE(own.has_value()) << own.error().Text();
    EXPECT_EQ(own->File, c.file);
    EXPECT_EQ(own->Ignored, c.ignored);
    EXPECT_EQ(own->Settings, c.want);
  }
  // An ignored /etc/default/tlp that cannot be read is never passed over.
  testing::TempDir root;
  root.MakeDir("etc/default/tlp");
  auto files = ReadTLPConfigFiles(root.Root(), r1_10);
  ASSERT_TRUE(files.has_value());
  auto own = UsersOwnSettings(*files, MergeConfig(*files));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Text(), "failed to read TLP's configuration: /etc/default/tlp: is a directory");
}

}  // namespace
}  // namespace kelvora::tlp

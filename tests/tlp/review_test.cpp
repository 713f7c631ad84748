#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/review.h"
#include "tlp_test_util.h"
#include "utils/console.h"

namespace kelvora::tlp {
namespace {

const std::string longRule(60, '=');
const std::string shortRule(40, '-');
const std::string question = "\nDo you want to apply this configuration? (y/N): ";

struct Shown {
  utils::Status result;
  std::string screen;
};

Shown present(const types::TLPConfiguration& config, std::string_view input,
              const std::vector<std::string>& blocks = {}) {
  kelvora::testing::ScriptedInput in(input);
  kelvora::testing::CapturedOutput out;
  utils::Console console(in.Fd(), out.Fd());
  utils::Status result = Configuration(config).Present(console, blocks);
  return {result, out.Text()};
}

// The screen's opening, down to the short rule, for a configuration without
// warnings.
std::string opening(const std::string& description) {
  return "\n" + longRule + "\nGENERATED TLP CONFIGURATION\n" + longRule + "\n\nDescription: " + description +
         "\n\nConfiguration Settings:\n" + shortRule + "\n";
}

TEST(ReviewTest, ExampleScreenByteForByte) {
  Shown shown = present(testutil::ExampleConfiguration(), "y\n");
  ASSERT_TRUE(shown.result.has_value());
  EXPECT_EQ(shown.screen,
            "\n"
            "============================================================\n"
            "GENERATED TLP CONFIGURATION\n"
            "============================================================\n"
            "\n"
            "Description: Balanced profile for a development laptop\n"
            "\n"
            "\xE2\x9A\xA0\xEF\xB8\x8F  WARNINGS:\n"
            "   - Check battery runtime after applying\n"
            "\n"
            "Configuration Settings:\n"
            "----------------------------------------\n"
            "\n"
            "General:\n"
            "  TLP_ENABLE = 1 (Enable TLP power management)\n"
            "\n"
            "CPU:\n"
            "  CPU_SCALING_GOVERNOR_ON_AC = performance\n"
            "  CPU_SCALING_GOVERNOR_ON_BAT = powersave (Save energy on battery)\n"
            "\n"
            "Other Settings:\n"
            "  CPU_BOOST_ON_BAT = 0\n"
            "============================================================\n"
            "\n"
            "Do you want to apply this configuration? (y/N): ");
}

// The screen is the text Screen gives; blocks of the caller come after its
// closing rule, in the order given, and the question after them.
TEST(ReviewTest, BlocksStandBetweenTheScreenAndTheQuestion) {
  types::TLPConfiguration config = testutil::ExampleConfiguration();
  const std::string screen = Configuration(config).Screen();
  EXPECT_EQ(screen.substr(screen.size() - longRule.size() - 1), longRule + "\n");
  EXPECT_EQ(present(config, "n\n").screen, screen + question);

  const std::vector<std::string> blocks = {"\nFirst note:\n  one\n", "\nSecond note:\n  two\n"};
  Shown shown = present(config, "y\n", blocks);
  EXPECT_TRUE(shown.result.has_value());
  EXPECT_EQ(shown.screen, screen + blocks[0] + blocks[1] + question);
}

TEST(ReviewTest, AnswerRule) {
  const char* const approve[] = {"y\n", "Y\n", "yes\n", "YES\n", "Yes\n", "yes please\n", "  y  \r\n", "y"};
  const char* const refuse[] = {"n\n", "no\n", "ok\n", "yep\n", "ye\n", "\n", "   \n", "", "please yes\n"};
  types::TLPConfiguration config = testutil::ExampleConfiguration();
  for (const char* input : approve) {
    SCOPED_TRACE(::testing::PrintToString(input));
    EXPECT_TRUE(present(config, input).result.has_value());
  }
  for (const char* input : refuse) {
    SCOPED_TRACE(::testing::PrintToString(input));
    Shown shown = present(config, input);
    ASSERT_FALSE(shown.result.has_value());
    EXPECT_EQ(shown.result.error().Text(), "configuration rejected by user");
  }
}

TEST(ReviewTest, AskedOnceAndOneLineRead) {
  kelvora::testing::ScriptedInput in("maybe\ny\n");
  kelvora::testing::CapturedOutput out;
  utils::Console console(in.Fd(), out.Fd());
  types::TLPConfiguration config = testutil::ExampleConfiguration();
  auto result = Configuration(config).Present(console);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(console.ReadLineAnswer(), "y");  // the next line is left for whoever reads next
  std::string screen = out.Text();
  EXPECT_EQ(screen.find("Do you want"), screen.rfind("Do you want"));
}

TEST(ReviewTest, CategoriesInDeclarationOrderKeysInListOrder) {
  types::TLPConfiguration config;
  config.Description = "All";
  // One key of each category, and the rest of some, in the map's own order.
  config.Settings = {{"USB_BLACKLIST", "1111:2222"},
                     {"USB_AUTOSUSPEND", "1"},
                     {"WIFI_PWR_ON_BAT", "on"},
                     {"RADEON_DPM_STATE_ON_BAT", "battery"},
                     {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "0"},
                     {"DISK_APM_LEVEL_ON_AC", "254"},
                     {"PLATFORM_PROFILE_ON_BAT", "low-power"},
                     {"CPU_SCALING_MAX_FREQ_ON_BAT", "1800000"},
                     {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
                     {"TLP_DEBUG", "arg"},
                     {"TLP_ENABLE", "1"}};
  config.Rationale = {{"USB_AUTOSUSPEND", ""}, {"UNSHOWN_KEY", "never shown"}};
  Shown shown = present(config, "n\n");
  EXPECT_EQ(shown.screen, opening("All") +
                              "\nGeneral:\n  TLP_ENABLE = 1\n  TLP_DEBUG = arg\n"
                              "\nCPU:\n  CPU_SCALING_GOVERNOR_ON_AC = performance\n"
                              "  CPU_SCALING_MAX_FREQ_ON_BAT = 1800000\n"
                              "\nPlatform:\n  PLATFORM_PROFILE_ON_BAT = low-power\n"
                              "\nDisk:\n  DISK_APM_LEVEL_ON_AC = 254\n  DISK_SPINDOWN_TIMEOUT_ON_BAT = 0\n"
                              "\nGraphics:\n  RADEON_DPM_STATE_ON_BAT = battery\n"
                              "\nNetwork:\n  WIFI_PWR_ON_BAT = on\n"
                              "\nUSB:\n  USB_AUTOSUSPEND = 1 ()\n  USB_BLACKLIST = 1111:2222\n"
                              "\nOther Settings:\n" +
                              longRule + "\n" + question);
}

TEST(ReviewTest, LowerCaseKeysAreOtherSettings) {
  types::TLPConfiguration config;
  config.Settings = {{"tlp_enable", "1"}, {"CPU_BOOST_ON_AC", "1"}};
  config.Rationale = {{"tlp_enable", "lower case"}};
  Shown shown = present(config, "n\n");
  EXPECT_EQ(shown.screen, opening("") + "\nOther Settings:\n  CPU_BOOST_ON_AC = 1\n  tlp_enable = 1 (lower case)\n" +
                              longRule + "\n" + question);
}

TEST(ReviewTest, EmptySettingsStillAsk) {
  types::TLPConfiguration config;
  Shown shown = present(config, "y\n");
  EXPECT_TRUE(shown.result.has_value());
  EXPECT_EQ(shown.screen, opening("") + "\nOther Settings:\n" + longRule + "\n" + question);
}

// Control characters from the service are shown as blanks, so no text can
// add lines to the screen, move the cursor over what the user approves, or
// read backwards (U+202E).
TEST(ReviewTest, ControlCharactersAreShownAsBlanks) {
  types::TLPConfiguration config;
  config.Description = "Fine\nTLP_ENABLE = 0\x1b[1A";
  config.Warnings = {"one\rtwo", "safe \u202elmth.exe"};
  config.Settings = {{"TLP_ENABLE", "1\u2028"}};
  config.Rationale = {{"TLP_ENABLE", "why\u0085not"}};
  Shown shown = present(config, "n\n");
  EXPECT_EQ(shown.screen,
            "\n" + longRule + "\nGENERATED TLP CONFIGURATION\n" + longRule +
                "\n\nDescription: Fine TLP_ENABLE = 0 [1A\n"
                "\n\xE2\x9A\xA0\xEF\xB8\x8F  WARNINGS:\n   - one two\n   - safe  lmth.exe\n"
                "\nConfiguration Settings:\n" +
                shortRule + "\n\nGeneral:\n  TLP_ENABLE = 1  (why not)\n\nOther Settings:\n" + longRule + "\n" +
                question);
}

}  // namespace
}  // namespace kelvora::tlp

namespace kelvora::tlp {
namespace {

TEST(ReviewBlocksTest, NothingToSayIsNoBlock) {
  EXPECT_EQ(FindingsBlock({{"TLP_ENABLE", "1"}}, {}), "");
  EXPECT_EQ(FindingsBlock({{"TLP_ENABLE", "1"}}, CheckSettings({{"TLP_ENABLE", "1"}})), "");
  EXPECT_EQ(PowerManagersBlock({}), "");
}

// What a service may send that TLP would not take: each flagged with its
// value, in key order, and a refusal says that applying will fail.
TEST(ReviewBlocksTest, FindingsOfAServiceReply) {
  const types::StringMap settings = {
      {"CPU_SCALING_GOVERNOR_ON_AC", "turbo"},
      {"CPU_TURBO_MODE_ON_BAT", "0"},
      {"TLP_ENABLE", "1"},
      {"USB_EXCLUDE_BTUSB", "1/2"},
      {"WIFI_PWR_ON_BAT", "maybe"},
      {"tlp_enable", "1"},
  };
  EXPECT_EQ(FindingsBlock(settings, CheckSettings(settings, "1.6.1")),
            "\n"
            "\u26a0\ufe0f  TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n"
            "   - CPU_SCALING_GOVERNOR_ON_AC = turbo: refused when applying: invalid CPU governor: turbo\n"
            "   - CPU_TURBO_MODE_ON_BAT = 0: not a TLP setting\n"
            "   - USB_EXCLUDE_BTUSB = 1/2: TLP skips this line: its value holds \"/\"; TLP reads only letters, digits, "
            "blanks and - _ . :\n"
            "   - WIFI_PWR_ON_BAT = maybe: TLP expects one of: on, off, 0, 1, 2, 3, 4, 5, 6, Y, N\n"
            "   - tlp_enable = 1: TLP skips this line: a name is upper-case letters and underscores, with digits only at "
            "its end; did you mean TLP_ENABLE?\n"
            "Applying this configuration will fail: nothing is written while a setting is refused.\n");

  // Without a refusal only the left-out line closes it; texts stay on their
  // line.
  const types::StringMap odd = {{"WIFI_PWR_ON_BAT", "a\nb"}};
  EXPECT_EQ(FindingsBlock(odd, {{"WIFI_PWR_ON_BAT", FindingKind::UnacceptedValue, "TLP expects\none of: on, off", {}, {}}}),
            "\n\u26a0\ufe0f  TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n"
            "   - WIFI_PWR_ON_BAT = a b: TLP expects one of: on, off\n"
            "These settings will be left out of the file.\n");
}

// Renamed settings and notes are no refusal: they have blocks of their own,
// and the findings block stays away.
TEST(ReviewBlocksTest, RenamedSettingsAndNotes) {
  const types::StringMap settings = {{"USB_BLACKLIST", "1111:2222"}, {"WIFI_PWR_ON_BAT", "1"}};
  const auto findings = CheckSettings(settings, "1.8.0");
  EXPECT_EQ(FindingsBlock(settings, findings), "");
  EXPECT_EQ(RenamesBlock(settings, findings),
            "\nTLP will read these under their new names; the file holds them so:\n"
            "   - USB_BLACKLIST = 1111:2222: TLP reads it as USB_DENYLIST since 1.4\n");
  EXPECT_EQ(NotesBlock(settings, findings), "\nNotes on these settings:\n   - WIFI_PWR_ON_BAT = 1: TLP reads 1 as off\n");

  // Under both names with two values, the review says which one the file
  // holds: the one TLP would read last, as the file does.
  const types::StringMap both = {{"CPU_ENERGY_PERF_POLICY_ON_AC", "performance"},
                                 {"CPU_HWP_ON_AC", "power"},
                                 {"USB_BLACKLIST", "1111:2222"},
                                 {"USB_DENYLIST", "3333:4444"},
                                 {"RUNTIME_PM_BLACKLIST", "00:02.0"},
                                 {"RUNTIME_PM_DENYLIST", "00:02.0"}};
  const auto renamed = CheckSettings(both, "1.8.0");
  EXPECT_EQ(RenamesBlock(both, renamed),
            "\nTLP will read these under their new names; the file holds them so:\n"
            "   - CPU_HWP_ON_AC = power: TLP reads it as CPU_ENERGY_PERF_POLICY_ON_AC since 1.3; "
            "CPU_ENERGY_PERF_POLICY_ON_AC = performance is given too: the file holds "
            "CPU_ENERGY_PERF_POLICY_ON_AC = power, the value TLP would read last\n"
            "   - RUNTIME_PM_BLACKLIST = 00:02.0: TLP reads it as RUNTIME_PM_DENYLIST since 1.4\n"
            "   - USB_BLACKLIST = 1111:2222: TLP reads it as USB_DENYLIST since 1.4; USB_DENYLIST = 3333:4444 is "
            "given too: the file holds USB_DENYLIST = 3333:4444, the value TLP would read last\n");
  const FileSettings file = SettingsForFile(both, {}, renamed);
  EXPECT_EQ(file.Settings.at("CPU_ENERGY_PERF_POLICY_ON_AC"), "power");
  EXPECT_EQ(file.Settings.at("USB_DENYLIST"), "3333:4444");
}

TEST(ReviewBlocksTest, OtherPowerManagers) {
  EXPECT_EQ(PowerManagersBlock({{"power-profiles-daemon", "power-profiles-daemon.service"}, {"tuned", "tuned.service"}}),
            "\n"
            "\u26a0\ufe0f  OTHER POWER MANAGERS ARE ACTIVE:\n"
            "   - power-profiles-daemon (power-profiles-daemon.service)\n"
            "   - tuned (tuned.service)\n"
            "They change the same settings as TLP: they would override TLP's settings or fight over them.\n"
            "To leave power management to TLP: systemctl mask --now power-profiles-daemon.service tuned.service\n");
}

}  // namespace
}  // namespace kelvora::tlp

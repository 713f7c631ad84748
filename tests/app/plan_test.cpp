/*
 * Checks the JSON form in which plans are kept and the JSON result of a run. A sample plan goes
 * through FormatPlan and back through ParsePlan; a table of broken texts fixes the errors, which
 * name the place of the bad value; SavePlan and ReadPlan then make the same trip through a file in
 * a temporary directory. Run results go one way only: FormatRunResult writes them, and they are
 * parsed with nlohmann::json and compared as values, so spacing and the order of keys do not
 * matter there.
 */
#include "app/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/run_result.h"
#include "app/text_forms.h"
#include "support/test_support.h"

namespace kelvora::app {
namespace {

using Json = nlohmann::json;

// Builds a new plan on each call, so a test may change its copy. The settings have to be ones that
// ParsePlan accepts, because reading checks them again: a value refused there would break the
// round trip and the save test.
Plan samplePlan() {
  Plan plan;
  plan.Preferences.PowerProfile = "custom";
  plan.Preferences.UseCase = "development";
  plan.Preferences.BatteryPriority = "longevity";
  plan.Preferences.PerformanceMode = "adaptive";
  plan.Preferences.CustomSettings = {{"cpu_governor_ac", "performance"}};
  plan.Preferences.SpecialRequirements = {"Minimize fan noise"};
  plan.Provider = "openrouter";
  plan.Model = "openai/gpt-oss-20b";
  plan.Description = "Quiet development laptop";
  // The last value holds two device ids with a space between them, so the trip also shows that a
  // value with spaces stays one string.
  plan.Settings = {{"TLP_ENABLE", "1"}, {"CPU_SCALING_GOVERNOR_ON_AC", "ondemand"}, {"USB_DENYLIST", "1234:5678 9abc:def0"}};
  plan.Rationale = {{"TLP_ENABLE", "Enable TLP"}};
  plan.Warnings = {"Check the fan", "Watch the battery"};
  // The opposite of what a plan without this member gets when read, so a false that comes back
  // must have been written.
  plan.KeepCurrentSettings = false;
  plan.MadeOnTLPRelease = "1.6.1";
  plan.MadeOnPower.CPUDriver = "acpi-cpufreq";
  plan.MadeOnPower.Governors = {"ondemand", "performance"};
  return plan;
}

// What is saved is read back as it was; the machine it was made on is for
// information only.
TEST(PlanTest, ReadsBackWhatItWrites) {
  const Plan plan = samplePlan();
  const std::string text = FormatPlan(plan);
  Json doc = Json::parse(text);
  // Found at position 0 only, which makes rfind a test of how the text starts. It looks at the raw
  // text because nlohmann::json sorts an object's keys, so the parsed document could not tell that
  // the version comes first.
  EXPECT_EQ(text.rfind("{\n  \"kelvora_plan\": 1,\n", 0), 0u) << text;
  EXPECT_EQ(doc["made_on"]["power"]["governors"], (Json{"ondemand", "performance"}));

  auto read = ParsePlan(text);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Preferences, plan.Preferences);
  EXPECT_EQ(read->Provider, plan.Provider);
  EXPECT_EQ(read->Model, plan.Model);
  EXPECT_EQ(read->Description, plan.Description);
  EXPECT_EQ(read->Settings, plan.Settings);
  EXPECT_EQ(read->Rationale, plan.Rationale);
  EXPECT_EQ(read->Warnings, plan.Warnings);
  EXPECT_EQ(read->KeepCurrentSettings, false);
  EXPECT_EQ(read->MadeOnTLPRelease, "1.6.1");

  // Only the version and the settings are required; the rest has its
  // defaults, the current file's own settings kept among them.
  auto least = ParsePlan(R"({"kelvora_plan": 1, "settings": {"TLP_ENABLE": "1"}, "later": {"x": [1]}})");
  ASSERT_TRUE(least) << least.error().Text();
  EXPECT_TRUE(least->KeepCurrentSettings);
  EXPECT_EQ(least->Settings, (types::StringMap{{"TLP_ENABLE", "1"}}));
}

// A text that is not UTF-8 (a hand-kept file's) does not stop the save.
TEST(PlanTest, TextsThatAreNotUTF8AreSavedMended) {
  Plan plan = samplePlan();
  // The byte E9 alone is not valid UTF-8, and nlohmann::json throws on such text when it writes
  // with its default settings. One bad byte comes back as EF BF BD, the replacement character
  // U+FFFD, and the rest of the text is kept.
  plan.Description = "caf\xE9";
  auto read = ParsePlan(FormatPlan(plan));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Description, "caf\xEF\xBF\xBD");
}

TEST(PlanTest, AnInvalidPlanNamesThePlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A valid member without its braces, to be joined into the rows below. With it in place, such a
  // row has just one thing wrong, and the error cannot come from the settings.
  const std::string settings = R"("settings": {"TLP_ENABLE": "1"})";
  // An error starts with the path to the value: a dot leads into an object, and an index from 0
  // into a list, so ["a", 2] fails at warnings[1]. For text that is not JSON the parser's own
  // message follows: the 19 characters of the first row end after the comma, so the end of input
  // is at column 20. Settings are checked for their meaning too, not just their type: "yes" is a
  // string but no value for TLP_ENABLE.
  const Case cases[] = {
      {"not JSON", "{\"kelvora_plan\": 1,", "not JSON: parse error at line 1, column 20: syntax error while parsing "
                                            "object key - unexpected end of input; expected string literal"},
      {"not an object", "[1]", "not a JSON object"},
      {"no version", "{" + settings + "}", "kelvora_plan: missing: this is not a plan of Kelvora"},
      {"a version as text", R"({"kelvora_plan": "1", )" + settings + "}", "kelvora_plan: not a version number"},
      {"a later version", R"({"kelvora_plan": 2, )" + settings + "}",
       "kelvora_plan: version 2 is not known (this Kelvora reads version 1)"},
      {"no settings", R"({"kelvora_plan": 1})", "settings: missing"},
      {"empty settings", R"({"kelvora_plan": 1, "settings": {}})", "settings: no settings"},
      {"settings as a list", R"({"kelvora_plan": 1, "settings": ["TLP_ENABLE=1"]})", "settings: not an object"},
      {"a number for a setting", R"({"kelvora_plan": 1, "settings": {"TLP_ENABLE": 1}})",
       "settings.TLP_ENABLE: not a string"},
      {"a refused value", R"({"kelvora_plan": 1, "settings": {"TLP_ENABLE": "yes"}})",
       "settings.TLP_ENABLE: TLP_ENABLE must be 0 or 1, got: yes"},
      {"a governor no kernel has", R"({"kelvora_plan": 1, "settings": {"CPU_SCALING_GOVERNOR_ON_AC": "turbo"}})",
       "settings.CPU_SCALING_GOVERNOR_ON_AC: invalid CPU governor: turbo"},
      {"a value the shell would read", R"({"kelvora_plan": 1, "settings": {"DISK_DEVICES": "sda;reboot"}})",
       "settings.DISK_DEVICES: invalid value for DISK_DEVICES: sda;reboot"},
      {"a key that is no name", R"({"kelvora_plan": 1, "settings": {"A B": "1"}})",
       "settings.A B: invalid setting key: A B"},
      {"a rationale that is no text", R"({"kelvora_plan": 1, )" + settings + R"(, "rationale": {"TLP_ENABLE": []}})",
       "rationale.TLP_ENABLE: not a string"},
      {"warnings as text", R"({"kelvora_plan": 1, )" + settings + R"(, "warnings": "careful"})",
       "warnings: not an array"},
      {"a warning that is no text", R"({"kelvora_plan": 1, )" + settings + R"(, "warnings": ["a", 2]})",
       "warnings[1]: not a string"},
      {"a custom value that is no text",
       R"({"kelvora_plan": 1, )" + settings + R"(, "answers": {"custom_settings": {"x": true}}})",
       "answers.custom_settings.x: not a string"},
      {"keep as text", R"({"kelvora_plan": 1, )" + settings + R"(, "keep_current_settings": "yes"})",
       "keep_current_settings: not true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ParsePlan(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), c.error);
  }
}

// Saved crash-safely and for its owner alone, also over a file that was
// readable by others; read back with the file's name in any error.
TEST(PlanTest, SavesForItsOwnerAloneAndNamesTheFile) {
  testing::TempDir dir;
  // Exists beforehand with mode 0644, so the check below fails if a save keeps the mode of the
  // file it replaces.
  const std::string path = dir.WriteFile("plan.json", "old", 0644);
  ASSERT_TRUE(SavePlan(path, samplePlan()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the bits for the file's type and keeps the permissions along with setuid,
  // setgid and sticky, none of which may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto read = ReadPlan(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Settings, samplePlan().Settings);

  const std::string missing = dir.Path("none.json");
  EXPECT_EQ(ReadPlan(missing).error().Text(),
            "invalid plan " + missing + ": open " + missing + ": no such file or directory");
  // 2^20 + 1 = 1048577 bytes, one more than allowed. Blanks alone are not JSON either, so the
  // message about the size shows that the limit is applied before parsing.
  const std::string big = dir.WriteFile("big.json", std::string((1u << 20) + 1, ' '));
  EXPECT_EQ(ReadPlan(big).error().Text(), "invalid plan " + big + ": read " + big + ": file is larger than 1 MiB");
  const std::string broken = dir.WriteFile("broken.json", R"({"kelvora_plan": 7})");
  EXPECT_EQ(ReadPlan(broken).error().Text(),
            "invalid plan " + broken + ": kelvora_plan: version 7 is not known (this Kelvora reads version 1)");
  // Only the start is compared, up to "open ": what follows there is left free.
  EXPECT_EQ(SavePlan(dir.Path("no/such/dir/p.json"), samplePlan()).error().Text().rfind(
                "failed to save plan " + dir.Path("no/such/dir/p.json") + ": open ", 0),
            0u);
}

TEST(RunResultTest, HoldsEveryFieldAndNullWhereNothingIsKnown) {
  RunReport report;
  Json empty = Json::parse(FormatRunResult(report, 2, "invalid plan p.json: settings: missing"));
  // The whole object is compared, so a key that is missing or added fails here. What is unknown is
  // written as null and an empty list as [], which lets a reader of the result rely on the keys
  // being there. The exit status and the error are not part of the report but come in as
  // arguments.
  EXPECT_EQ(empty, (Json{{"changed", false},
                         {"file", nullptr},
                         {"backup", nullptr},
                         {"settings", Json::object()},
                         {"left_out", Json::array()},
                         {"tlp_uses_all", nullptr},
                         {"not_used", Json::array()},
                         {"kernel_mismatches", Json::array()},
                         {"exit_status", 2},
                         {"error", "invalid plan p.json: settings: missing"}}));

  report.Changed = true;
  report.File = "/etc/tlp.conf";
  report.Backup = "/etc/tlp.conf.backup.1767600000";
  report.Settings = {{"TLP_ENABLE", "1"}};
  report.LeftOut = {{"CPU_SCALING_GOVERNOR_ON_AC", "ondemand", "this machine offers: performance powersave"}};
  report.TLPUsesAll = false;
  // The first setting is in use with another value, from the source named beside it; for the
  // second TLP reports nothing, so both "used" and "source" must become null below.
  report.NotUsed = {{"TLP_ENABLE", "1", tlp::ReportedSetting{"0", "/etc/tlp.d/99.conf L0001"}},
                    {"USB_AUTOSUSPEND", "1", std::nullopt}};
  report.KernelMismatches = {"CPU_BOOST_ON_AC: approved 1, the CPU reports 0"};
  Json full = Json::parse(FormatRunResult(report, 1, std::nullopt));
  // The error is the exception among the keys: without one it is left out, not written as null.
  EXPECT_FALSE(full.contains("error"));
  EXPECT_EQ(full["backup"], "/etc/tlp.conf.backup.1767600000");
  EXPECT_EQ(full["left_out"][0]["reason"], "this machine offers: performance powersave");
  EXPECT_EQ(full["not_used"], (Json{{{"key", "TLP_ENABLE"}, {"approved", "1"}, {"used", "0"},
                                     {"source", "/etc/tlp.d/99.conf L0001"}},
                                    {{"key", "USB_AUTOSUSPEND"}, {"approved", "1"}, {"used", nullptr},
                                     {"source", nullptr}}}));
  EXPECT_EQ(full["kernel_mismatches"][0], "CPU_BOOST_ON_AC: approved 1, the CPU reports 0");
  EXPECT_EQ(full["exit_status"], 1);
}

}  // namespace
}  // namespace kelvora::app

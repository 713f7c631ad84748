#include <gtest/gtest.h>

#include <string>

#include "ai/client.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

constexpr std::string_view workedExample =
    "Generate TLP configuration in JSON format.\n"
    "\n"
    "System: Laptop, ubuntu, 8 cores\n"
    "Profile: balanced, Use: development, Mode: adaptive\n"
    "\n"
    "Return JSON with this structure:\n"
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", \"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", \"DISK_APM_LEVEL_ON_AC\": \"254\", "
    "\"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", \"WIFI_PWR_ON_BAT\": \"on\", "
    "\"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": \"Max performance on AC\"}, "
    "\"warnings\": [\"Monitor temperatures\"]}\n"
    "\n"
    "Generate 8-10 TLP settings for this system.";

types::SystemInfo laptop() {
  types::SystemInfo info;
  info.Battery.emplace().Present = true;
  info.Distribution.ID = "ubuntu";
  info.CPU.Cores = 8;
  return info;
}

types::UserPreferences answers() {
  types::UserPreferences p;
  p.PowerProfile = "balanced";
  p.UseCase = "development";
  p.BatteryPriority = "balanced";
  p.PerformanceMode = "adaptive";
  return p;
}

class PromptTest : public ::testing::Test {
 protected:
  testing::CapturedOutput out_;
  Client client_{types::AIConfig{.Provider = "groq",
                                 .APIKey = "sk-very-secret-key",
                                 .Endpoint = "http://127.0.0.1:9/v1/chat/completions",
                                 .Model = "secret-model-name",
                                 .MaxTokens = 1500,
                                 .Temperature = 0.3},
                 utils::NewLoggerWithOutput(out_.Fd())};
};

TEST_F(PromptTest, WorkedExampleByteForByte) {
  std::string prompt = client_.buildPrompt(laptop(), answers());
  EXPECT_EQ(prompt, workedExample);
  EXPECT_EQ(prompt.size(), 611u);
  // The example structure is 406 bytes between its heading and the closing
  // request.
  const std::string heading = "Return JSON with this structure:\n";
  std::size_t from = prompt.find(heading) + heading.size();
  std::size_t to = prompt.find("Generate 8-10");
  EXPECT_EQ(to - from, 406u);
  // Nothing is logged while the prompt is built.
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(PromptTest, SystemLineAndAnswers) {
  struct Case {
    const char* name;
    types::SystemInfo info;
    types::UserPreferences prefs;
    std::string systemLine;
    std::string profileLine;
    std::size_t size;
  };
  types::SystemInfo noBattery = laptop();
  noBattery.Battery.reset();
  types::SystemInfo batteryNotPresent = laptop();
  batteryNotPresent.Battery->Present = false;
  types::SystemInfo noDistro = laptop();
  noDistro.Distribution.ID = "";
  types::SystemInfo noCores = laptop();
  noCores.CPU.Cores = 0;
  types::UserPreferences custom = answers();
  custom.PowerProfile = "custom";
  custom.UseCase = "server";
  custom.PerformanceMode = "maximum";
  custom.BatteryPriority = "longevity";
  custom.CustomSettings = {{"cpu_governor_ac", "schedutil"}, {"disk_apm_battery", "100"}};
  custom.SpecialRequirements = {"Maximum WiFi performance"};

  const Case cases[] = {
      {"absent battery", noBattery, answers(), "System: Desktop, ubuntu, 8 cores\n",
       "Profile: balanced, Use: development, Mode: adaptive\n", 612},
      {"battery not present", batteryNotPresent, answers(), "System: Desktop, ubuntu, 8 cores\n",
       "Profile: balanced, Use: development, Mode: adaptive\n", 612},
      {"empty distribution id", noDistro, answers(), "System: Laptop, , 8 cores\n",
       "Profile: balanced, Use: development, Mode: adaptive\n", 605},
      {"no cores", noCores, answers(), "System: Laptop, ubuntu, 0 cores\n",
       "Profile: balanced, Use: development, Mode: adaptive\n", 611},
      {"custom answers", laptop(), custom, "System: Laptop, ubuntu, 8 cores\n",
       "Profile: custom, Use: server, Mode: maximum\n", 603},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prompt = client_.buildPrompt(c.info, c.prefs);
    std::string expected(workedExample);
    expected.replace(expected.find("System: "), std::string_view("System: Laptop, ubuntu, 8 cores\n").size(),
                     c.systemLine);
    expected.replace(expected.find("Profile: "),
                     std::string_view("Profile: balanced, Use: development, Mode: adaptive\n").size(), c.profileLine);
    EXPECT_EQ(prompt, expected);
    EXPECT_EQ(prompt.size(), c.size);
  }
}

TEST_F(PromptTest, HoldsNothingOfTheClientOrTheOtherAnswers) {
  types::UserPreferences p = answers();
  p.BatteryPriority = "runtime";
  p.CustomSettings = {{"cpu_governor_ac", "schedutil"}};
  p.SpecialRequirements = {"Prevent thermal throttling"};
  std::string prompt = client_.buildPrompt(laptop(), p);
  for (const char* absent :
       {"sk-very-secret-key", "secret-model-name", "127.0.0.1", "runtime", "schedutil", "thermal"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(prompt.find(absent), std::string::npos);
  }
  EXPECT_NE(prompt.back(), '\n');
}

TEST_F(PromptTest, ValuesAreInsertedUnchanged) {
  types::SystemInfo info = laptop();
  info.Distribution.ID = " opensuse-tumbleweed \"x\"";
  std::string prompt = client_.buildPrompt(info, answers());
  EXPECT_NE(prompt.find("System: Laptop,  opensuse-tumbleweed \"x\", 8 cores\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::ai

// Client::buildPrompt, the configuration prompt: the kind of machine, the
// distribution, the number of logical processors, three of the user's
// answers, and one example of the answer format the reply parser expects.
#include <string>
#include <string_view>

#include "ai/client.h"

namespace kelvora::ai {
namespace {

// One line of JSON and two line breaks. It is the answer format parseResponse
// reads, so the service sees the member names and types it must use.
constexpr std::string_view exampleStructure =
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", "
    "\"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", "
    "\"DISK_APM_LEVEL_ON_AC\": \"254\", \"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", "
    "\"WIFI_PWR_ON_BAT\": \"on\", \"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"Max performance on AC\"}, \"warnings\": [\"Monitor temperatures\"]}\n\n";

}  // namespace

// Values go in as they are: the prompt is plain text for the model, not a
// format anything parses back.
std::string Client::buildPrompt(const types::SystemInfo& sysInfo, const types::UserPreferences& preferences) const {
  const bool laptop = sysInfo.Battery.has_value() && sysInfo.Battery->Present;

  std::string prompt = "Generate TLP configuration in JSON format.\n\n";
  prompt += "System: ";
  prompt += laptop ? "Laptop" : "Desktop";
  prompt += ", ";
  prompt += sysInfo.Distribution.ID;
  prompt += ", ";
  prompt += std::to_string(sysInfo.CPU.Cores);
  prompt += " cores\n";
  prompt += "Profile: ";
  prompt += preferences.PowerProfile;
  prompt += ", Use: ";
  prompt += preferences.UseCase;
  prompt += ", Mode: ";
  prompt += preferences.PerformanceMode;
  prompt += "\n\n";
  prompt += "Return JSON with this structure:\n";
  prompt += exampleStructure;
  prompt += "Generate 8-10 TLP settings for this system.";
  return prompt;
}

}  // namespace kelvora::ai

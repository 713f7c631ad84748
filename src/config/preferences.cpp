#include "config/preferences.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/answers.h"
#include "utils/text.h"

namespace kelvora::config {
namespace {

// One accepted word of a question and the value it stands for.
using AnswerRow = std::pair<std::string_view, std::string_view>;

constexpr AnswerRow powerProfileAnswers[] = {
    {"a", types::PowerProfileBalanced},
    {"balanced", types::PowerProfileBalanced},
    {"b", types::PowerProfilePerformance},
    {"performance", types::PowerProfilePerformance},
    {"c", types::PowerProfilePowerSaving},
    {"power saving", types::PowerProfilePowerSaving},
    {"powersaving", types::PowerProfilePowerSaving},
    {"d", types::PowerProfileCustom},
    {"custom", types::PowerProfileCustom},
};

constexpr AnswerRow useCaseAnswers[] = {
    {"a", types::UseCaseGeneral},
    {"general", types::UseCaseGeneral},
    {"b", types::UseCaseDevelopment},
    {"dev", types::UseCaseDevelopment},
    {"development", types::UseCaseDevelopment},
    {"c", types::UseCaseGaming},
    {"gaming", types::UseCaseGaming},
    {"d", types::UseCaseServer},
    {"server", types::UseCaseServer},
    {"e", types::UseCaseMultimedia},
    {"media", types::UseCaseMultimedia},
    {"multimedia", types::UseCaseMultimedia},
    {"f", types::UseCaseOffice},
    {"office", types::UseCaseOffice},
};

constexpr AnswerRow batteryPriorityAnswers[] = {
    {"a", types::BatteryPriorityBalanced},
    {"balanced", types::BatteryPriorityBalanced},
    {"b", types::BatteryPriorityRuntime},
    {"runtime", types::BatteryPriorityRuntime},
    {"c", types::BatteryPriorityLongevity},
    {"longevity", types::BatteryPriorityLongevity},
};

constexpr AnswerRow performanceModeAnswers[] = {
    {"a", types::PerformanceModeAdaptive},
    {"adaptive", types::PerformanceModeAdaptive},
    {"b", types::PerformanceModeMaximum},
    {"max", types::PerformanceModeMaximum},
    {"maximum", types::PerformanceModeMaximum},
    {"c", types::PerformanceModeEfficient},
    {"efficient", types::PerformanceModeEfficient},
    {"efficiency", types::PerformanceModeEfficient},
};

// Letter h ("None of the above") has no text, so it is not listed and is
// skipped like any other unknown word.
constexpr AnswerRow requirementLetters[] = {
    {"a", "Minimize fan noise"},
    {"b", "Prevent thermal throttling"},
    {"c", "Optimize for external displays"},
    {"d", "Gaming performance priority"},
    {"e", RequirementMaximumWiFi},
    {"f", "Minimize disk wear"},
    {"g", "Fast system wake/sleep"},
};

struct CustomQuestion {
  std::string_view key;
  std::string_view prompt;
  std::string_view defaultValue;
};
// The governors the apply accepts, as the questions list them when the
// machine's are not known.
constexpr std::string_view CustomGovernors[] = {"performance", "powersave", "ondemand", "conservative", "schedutil"};

constexpr CustomQuestion governorAC{CustomGovernorAC,
                                    "CPU governor on AC power (performance/powersave/ondemand/conservative/schedutil)",
                                    "performance"};
constexpr CustomQuestion governorBattery{CustomGovernorBattery,
                                         "CPU governor on battery (performance/powersave/ondemand/conservative/schedutil)",
                                         "powersave"};
// For TLP and hdparm a lower APM level saves more power: 1 spins down most
// eagerly, 254 is full performance (255 turns APM off).
constexpr CustomQuestion diskAPMAC{CustomDiskAPMAC, "Disk APM level on AC (1-255, lower = more aggressive)", "254"};
constexpr CustomQuestion diskAPMBattery{CustomDiskAPMBattery,
                                        "Disk APM level on battery (1-255, lower = more aggressive)", "128"};

constexpr std::string_view inputEndedText = "input ended before the preferences were confirmed";

constexpr std::string_view doubleRule = "============================================================";
constexpr std::string_view singleRule = "------------------------------------------------------------";
static_assert(doubleRule.size() == 60 && singleRule.size() == 60);

// Finds the whole lower-cased answer among the rows; nullptr when no row has it.
const std::string_view* findAnswer(std::span<const AnswerRow> rows, std::string_view answer) {
  for (const auto& row : rows) {
    if (row.first == answer) return &row.second;
  }
  return nullptr;
}

// The value of the row holding the answer; any other answer gives `otherwise`.
std::string lookUpAnswer(std::span<const AnswerRow> rows, std::string_view answer, std::string_view otherwise) {
  const auto* value = findAnswer(rows, answer);
  return std::string(value != nullptr ? *value : otherwise);
}

// Asks a question with the default "a" and gives the answer lower-cased for
// the answer tables.
std::string askChoice(utils::Console& console, std::string_view prompt) {
  return utils::ToLower(utils::GetUserInput(console, prompt, "a"));
}

void printLines(utils::Console& console, std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text += line;
    text += '\n';
  }
  console.Print(text);
}

void printHeader(utils::Console& console) {
  printLines(console, {"", doubleRule, "USER PREFERENCES CONFIGURATION", doubleRule});
}

void askPowerProfile(utils::Console& console, types::UserPreferences& prefs) {
  printLines(console, {
                          "\n1. Power Profile Selection",
                          "Choose your preferred power management approach:",
                          "   a) Balanced - Good compromise between performance and power saving",
                          "   b) Performance - Maximum performance, higher power consumption",
                          "   c) Power Saving - Maximum battery life, reduced performance",
                          "   d) Custom - I'll specify custom requirements",
                      });
  prefs.PowerProfile =
      lookUpAnswer(powerProfileAnswers, askChoice(console, "Select power profile (a/b/c/d)"), types::PowerProfileBalanced);
}

void askUseCase(utils::Console& console, types::UserPreferences& prefs) {
  printLines(console, {
                          "\n2. Primary Use Case",
                          "What do you primarily use this system for?",
                          "   a) General use - Web browsing, office work, media consumption",
                          "   b) Development - Programming, compiling, development tools",
                          "   c) Gaming - Gaming and graphics-intensive applications",
                          "   d) Server - Server workloads, always-on services",
                          "   e) Multimedia - Video editing, rendering, content creation",
                          "   f) Office - Primarily office applications and productivity",
                      });
  prefs.UseCase = lookUpAnswer(useCaseAnswers, askChoice(console, "Select use case (a/b/c/d/e/f)"), types::UseCaseGeneral);
}

void askBatteryPriority(utils::Console& console, types::UserPreferences& prefs) {
  printLines(console, {
                          "\n3. Battery Optimization Priority",
                          "How would you like to optimize battery usage?",
                          "   a) Balanced - Balance between battery life and longevity",
                          "   b) Runtime - Maximize single-charge runtime",
                          "   c) Longevity - Maximize battery lifespan over years",
                      });
  prefs.BatteryPriority = lookUpAnswer(batteryPriorityAnswers, askChoice(console, "Select battery priority (a/b/c)"),
                                       types::BatteryPriorityBalanced);
}

void askPerformanceMode(utils::Console& console, types::UserPreferences& prefs) {
  printLines(console, {
                          "\n4. Performance Mode",
                          "How should the system handle performance scaling?",
                          "   a) Adaptive - Automatically adjust based on workload",
                          "   b) Maximum - Always prefer maximum performance",
                          "   c) Efficient - Always prefer energy efficiency",
                      });
  prefs.PerformanceMode = lookUpAnswer(performanceModeAnswers, askChoice(console, "Select performance mode (a/b/c)"),
                                       types::PerformanceModeAdaptive);
}

void askSpecialRequirements(utils::Console& console, types::UserPreferences& prefs) {
  std::string text = "\n5. Special Requirements\nDo you have any special requirements? (Select all that apply)\n";
  for (const auto& [letter, requirement] : requirementLetters) {
    text += "   ";
    text += letter;
    text += ") ";
    text += requirement;
    text += '\n';
  }
  text += "   h) None of the above\n";
  console.Print(text);

  const std::string answer =
      utils::ToLower(utils::GetUserInput(console, "Enter letters separated by spaces (e.g., 'a c f')", "h"));
  // Words are taken in the order typed and a repeated letter counts again;
  // "h", "ac" or "a,c" name no requirement and are passed over.
  for (auto word : utils::Fields(answer)) {
    if (const auto* requirement = findAnswer(requirementLetters, word)) {
      prefs.SpecialRequirements.emplace_back(*requirement);
    }
  }
}

// Why `value` is no answer to a custom question; empty when it is one.
using CustomCheck = std::function<std::string(const std::string& value)>;

void askCustomPair(utils::Console& console, types::UserPreferences& prefs, std::string_view confirmation,
                   const CustomQuestion& ac, const CustomQuestion& battery, const CustomCheck& check) {
  if (!utils::GetUserConfirmation(console, confirmation)) return;
  // Both answers are asked before either is stored, and a default taken with
  // Enter is noted as such. A value the apply would refuse is asked again
  // here, with the reason, rather than cost the whole dialogue at its end.
  auto ask = [&console, &prefs, &check](const CustomQuestion& q) {
    for (;;) {
      // GetUserInput's prompt, with its default in brackets, and its
      // answer; an empty one takes the default, which is always a good one.
      console.Print(std::string(q.prompt) + (q.defaultValue.empty() ? "" : " [" + std::string(q.defaultValue) + "]") +
                    ": ");
      std::string value = console.ReadLineAnswer();
      if (value.empty()) {
        prefs.DefaultedSettings.insert(std::string(q.key));
        return std::string(q.defaultValue);
      }
      const std::string why = check(value);
      if (why.empty()) return value;
      console.Print(why + "\n");
    }
  };
  std::string acValue = ask(ac);
  std::string batteryValue = ask(battery);
  prefs.CustomSettings[std::string(ac.key)] = std::move(acValue);
  prefs.CustomSettings[std::string(battery.key)] = std::move(batteryValue);
}

// The governors the questions offer: those of the five the apply accepts
// that the machine offers, in the kernel's order; all five when it offers
// none of them or is not known.
std::vector<std::string> offeredGovernors(std::span<const std::string> machine) {
  std::vector<std::string> offered;
  for (const std::string& governor : machine) {
    if (std::find(std::begin(CustomGovernors), std::end(CustomGovernors), governor) != std::end(CustomGovernors) &&
        std::find(offered.begin(), offered.end(), governor) == offered.end()) {
      offered.push_back(governor);
    }
  }
  if (offered.empty()) offered.assign(std::begin(CustomGovernors), std::end(CustomGovernors));
  return offered;
}

// The governor question with the offered governors in its prompt, and a
// default among them.
CustomQuestion governorQuestion(const CustomQuestion& q, std::string_view label, const std::vector<std::string>& offered,
                                std::string& prompt) {
  prompt = std::string(label) + " (" + utils::Join(offered, "/") + ")";
  const bool offersDefault = std::find(offered.begin(), offered.end(), q.defaultValue) != offered.end();
  return CustomQuestion{q.key, prompt, offersDefault ? q.defaultValue : std::string_view(offered.front())};
}

void askCustomSettings(utils::Console& console, types::UserPreferences& prefs, std::span<const std::string> governors) {
  printLines(console, {"\n6. Custom Settings",
                       "You selected custom power profile. You can specify additional settings."});
  const std::vector<std::string> offered = offeredGovernors(governors);
  std::string acPrompt, batteryPrompt;
  const CustomQuestion ac = governorQuestion(governorAC, "CPU governor on AC power", offered, acPrompt);
  const CustomQuestion battery = governorQuestion(governorBattery, "CPU governor on battery", offered, batteryPrompt);
  askCustomPair(console, prefs, "Do you want to specify custom CPU governor settings?", ac, battery,
                [&offered](const std::string& value) -> std::string {
                  if (std::find(offered.begin(), offered.end(), value) != offered.end()) return {};
                  return "\"" + value + "\" is not a CPU governor this machine offers; choose one of " +
                         utils::Join(offered, "/") + ".";
                });
  askCustomPair(console, prefs, "Do you want to specify custom disk settings?", diskAPMAC, diskAPMBattery,
                [](const std::string& value) -> std::string {
                  const bool digits = !value.empty() && value.size() <= 3 &&
                                      std::all_of(value.begin(), value.end(), [](char c) { return utils::IsDigit(c); });
                  const int64_t level = digits ? utils::ParseInt64(value) : 0;
                  if (level >= 1 && level <= 255) return {};
                  return "\"" + value + "\" is not a disk APM level; give a whole number from 1 to 255.";
                });
}

void printSummary(utils::Console& console, const types::UserPreferences& prefs) {
  std::string text = "\n";
  text += singleRule;
  text += "\nPREFERENCES SUMMARY\n";
  text += singleRule;
  text += "\n";
  text += "Power Profile: " + prefs.PowerProfile + "\n";
  text += "Use Case: " + prefs.UseCase + "\n";
  text += "Battery Priority: " + prefs.BatteryPriority + "\n";
  text += "Performance Mode: " + prefs.PerformanceMode + "\n";
  if (!prefs.SpecialRequirements.empty()) {
    text += "Special Requirements: " + utils::Join(prefs.SpecialRequirements, ", ") + "\n";
  }
  if (!prefs.CustomSettings.empty()) {
    text += "Custom Settings:\n";
    for (const auto& [key, value] : prefs.CustomSettings) {
      text += "  " + key + ": " + value + "\n";
    }
  }
  text += singleRule;
  text += "\n";
  console.Print(text);
}

// One pass of the questionnaire; the record is new for every pass, so nothing
// of a refused pass is carried into the next.
types::UserPreferences askOnePass(utils::Console& console, std::span<const std::string> governors) {
  printHeader(console);
  types::UserPreferences prefs;
  askPowerProfile(console, prefs);
  askUseCase(console, prefs);
  askBatteryPriority(console, prefs);
  askPerformanceMode(console, prefs);
  askSpecialRequirements(console, prefs);
  if (prefs.PowerProfile == types::PowerProfileCustom) askCustomSettings(console, prefs, governors);
  printSummary(console, prefs);
  return prefs;
}

}  // namespace

utils::Result<types::UserPreferences> GatherUserPreferences(utils::Console& console,
                                                            std::span<const std::string> governors) {
  for (;;) {
    types::UserPreferences prefs = askOnePass(console, governors);
    if (utils::GetUserConfirmation(console, "Are these preferences correct?")) return prefs;
    // Once input has ended every answer is the default and every confirmation
    // is refused, so another pass could never be confirmed.
    if (console.InputEnded()) return utils::Fail(std::string(inputEndedText));
    console.Print("Let's try again...\n");
  }
}

}  // namespace kelvora::config

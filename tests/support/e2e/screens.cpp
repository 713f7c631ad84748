#include "support/e2e/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/ai_service/stand_in_service.h"

namespace kelvora::e2e {
namespace {

const std::string rule60(60, '=');
const std::string dash60(60, '-');
const std::string dash40(40, '-');

struct Category {
  std::string name;
  std::vector<std::string> keys;
};

const std::vector<Category>& categories() {
  static const std::vector<Category> table = {
      {"General", {"TLP_ENABLE", "TLP_WARN_LEVEL", "TLP_DEBUG"}},
      {"CPU",
       {"CPU_SCALING_GOVERNOR_ON_AC", "CPU_SCALING_GOVERNOR_ON_BAT", "CPU_SCALING_MIN_FREQ_ON_AC",
        "CPU_SCALING_MAX_FREQ_ON_AC", "CPU_SCALING_MIN_FREQ_ON_BAT", "CPU_SCALING_MAX_FREQ_ON_BAT"}},
      {"Platform", {"PLATFORM_PROFILE_ON_AC", "PLATFORM_PROFILE_ON_BAT"}},
      {"Disk",
       {"DISK_APM_LEVEL_ON_AC", "DISK_APM_LEVEL_ON_BAT", "DISK_SPINDOWN_TIMEOUT_ON_AC", "DISK_SPINDOWN_TIMEOUT_ON_BAT"}},
      {"Graphics", {"RADEON_DPM_STATE_ON_AC", "RADEON_DPM_STATE_ON_BAT"}},
      {"Network", {"WIFI_PWR_ON_AC", "WIFI_PWR_ON_BAT"}},
      {"USB", {"USB_AUTOSUSPEND", "USB_BLACKLIST"}},
  };
  return table;
}

std::string settingLine(const Expected& e, const std::string& key, const std::string& value) {
  std::string line = "  " + key + " = " + value;
  if (auto r = e.rationale.find(key); r != e.rationale.end()) line += " (" + r->second + ")";
  return line + "\n";
}

std::map<std::string, std::string> stringMap(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::string WelcomeText() {
  return "\nKelvora v1.0.0\nAI-powered TLP configuration automation tool\n\n"
         "This tool will help you configure TLP (Linux Advanced Power Management) \n"
         "using AI assistance to optimize your system's power management settings.\n\n";
}

std::string DefaultQuestionnaire() {
  return "\n" + rule60 + "\nUSER PREFERENCES CONFIGURATION\n" + rule60 +
         "\n"
         "\n1. Power Profile Selection\n"
         "Choose your preferred power management approach:\n"
         "   a) Balanced - Good compromise between performance and power saving\n"
         "   b) Performance - Maximum performance, higher power consumption\n"
         "   c) Power Saving - Maximum battery life, reduced performance\n"
         "   d) Custom - I'll specify custom requirements\n"
         "Select power profile (a/b/c/d) [a]: "
         "\n2. Primary Use Case\n"
         "What do you primarily use this system for?\n"
         "   a) General use - Web browsing, office work, media consumption\n"
         "   b) Development - Programming, compiling, development tools\n"
         "   c) Gaming - Gaming and graphics-intensive applications\n"
         "   d) Server - Server workloads, always-on services\n"
         "   e) Multimedia - Video editing, rendering, content creation\n"
         "   f) Office - Primarily office applications and productivity\n"
         "Select use case (a/b/c/d/e/f) [a]: "
         "\n3. Battery Optimization Priority\n"
         "How would you like to optimize battery usage?\n"
         "   a) Balanced - Balance between battery life and longevity\n"
         "   b) Runtime - Maximize single-charge runtime\n"
         "   c) Longevity - Maximize battery lifespan over years\n"
         "Select battery priority (a/b/c) [a]: "
         "\n4. Performance Mode\n"
         "How should the system handle performance scaling?\n"
         "   a) Adaptive - Automatically adjust based on workload\n"
         "   b) Maximum - Always prefer maximum performance\n"
         "   c) Efficient - Always prefer energy efficiency\n"
         "Select performance mode (a/b/c) [a]: "
         "\n5. Special Requirements\n"
         "Do you have any special requirements? (Select all that apply)\n"
         "   a) Minimize fan noise\n"
         "   b) Prevent thermal throttling\n"
         "   c) Optimize for external displays\n"
         "   d) Gaming performance priority\n"
         "   e) Maximum WiFi performance\n"
         "   f) Minimize disk wear\n"
         "   g) Fast system wake/sleep\n"
         "   h) None of the above\n"
         "Enter letters separated by spaces (e.g., 'a c f') [h]: "
         "\n" +
         dash60 + "\nPREFERENCES SUMMARY\n" + dash60 +
         "\n"
         "Power Profile: balanced\nUse Case: general\nBattery Priority: balanced\nPerformance Mode: adaptive\n" +
         dash60 + "\nAre these preferences correct? (y/N): ";
}

std::string ProviderMenu() {
  const std::string rule50(50, '=');
  return "\n" + rule50 + "\nAI SERVICE CONFIGURATION\n" + rule50 +
         "\n\nAvailable AI providers:\n1. Groq (Fast inference)\n2. OpenRouter (Multiple models)\n3. Gemini (Google)\n"
         "4. Custom (OpenAI-compatible)\nSelect provider (1-4) [1]: ";
}

Expected GoodConfiguration() {
  std::string text = ::kelvora::testing::GoodConfigurationText();
  auto j = nlohmann::json::parse(text.substr(text.find('{'), text.rfind('}') - text.find('{') + 1));
  Expected e;
  e.description = j.value("description", "");
  e.settings = stringMap(j["settings"]);
  e.rationale = stringMap(j.value("rationale", nlohmann::json::object()));
  for (auto& w : j.value("warnings", nlohmann::json::array())) e.warnings.push_back(w.get<std::string>());
  e.settings.try_emplace("TLP_ENABLE", "1");
  return e;
}

Expected DefaultFallback(const std::string& reason) {
  return {"Fallback TLP configuration for general use case with balanced power profile",
          {{"TLP_ENABLE", "1"},
           {"TLP_WARN_LEVEL", "3"},
           {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
           {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
           {"DISK_APM_LEVEL_ON_BAT", "128"},
           {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "120"},
           {"DISK_APM_LEVEL_ON_AC", "254"},
           {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0"},
           {"WIFI_PWR_ON_AC", "off"},
           {"WIFI_PWR_ON_BAT", "on"},
           {"USB_AUTOSUSPEND", "1"}},
          {{"TLP_ENABLE", "Enable TLP power management"},
           {"CPU_SCALING_GOVERNOR_ON_AC", "CPU governor for AC power based on user preferences"},
           {"CPU_SCALING_GOVERNOR_ON_BAT", "CPU governor for battery power based on user preferences"}},
          {"the AI service's reply could not be used: " + reason,
           "Configuration is based on user preferences and common best practices",
           "Consider running Kelvora again when AI service is available for optimized settings"}};
}

void ExpectReviewScreen(const std::string& out, const Expected& e) {
  std::string head = "\n" + rule60 + "\nGENERATED TLP CONFIGURATION\n" + rule60 + "\n\nDescription: " + e.description + "\n";
  if (!e.warnings.empty()) {
    head += "\n\u26a0\ufe0f  WARNINGS:\n";
    for (const auto& w : e.warnings) head += "   - " + w + "\n";
  }
  head += "\nConfiguration Settings:\n" + dash40 + "\n";
  size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << "review screen head not found in:\n" << out;
  size_t blocksAt = at + head.size();
  size_t otherAt = out.find("\nOther Settings:\n", blocksAt);
  ASSERT_NE(otherAt, std::string::npos);
  std::string blocks = out.substr(blocksAt, otherAt - blocksAt);

  // Each category with a present key shows once, its keys in list order; the
  // order of the categories is the screen's own.
  size_t expectedLength = 0;
  std::set<std::string> categorized;
  for (const auto& c : categories()) {
    std::string block;
    for (const auto& key : c.keys) {
      auto s = e.settings.find(key);
      if (s == e.settings.end()) continue;
      if (block.empty()) block = "\n" + c.name + ":\n";
      block += settingLine(e, key, s->second);
      categorized.insert(key);
    }
    if (block.empty()) continue;
    EXPECT_NE(blocks.find(block), std::string::npos) << "missing block:\n" << block << "in:\n" << blocks;
    expectedLength += block.size();
  }
  EXPECT_EQ(blocks.size(), expectedLength) << blocks;

  size_t otherLines = otherAt + std::string("\nOther Settings:\n").size();
  // The closing rule; the review's blocks and the question come after it.
  std::string tail = rule60 + "\n";
  size_t end = out.find(tail, otherLines);
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(out.find("\nDo you want to apply this configuration? (y/N): ", end), std::string::npos);
  std::multiset<std::string> shown;
  std::string others = out.substr(otherLines, end - otherLines);
  for (size_t start = 0, nl; (nl = others.find('\n', start)) != std::string::npos; start = nl + 1) {
    shown.insert(others.substr(start, nl - start + 1));
  }
  std::multiset<std::string> wanted;
  for (const auto& [key, value] : e.settings) {
    if (!categorized.contains(key)) wanted.insert(settingLine(e, key, value));
  }
  EXPECT_EQ(shown, wanted);
}

std::string SuccessEnding(const std::string& configPath, const std::string& backupPath, std::size_t settings) {
  std::string text = SuccessLines + "TLP now uses all " + std::to_string(settings) + " approved settings.\n";
  if (backupPath.empty()) {
    text += "There was no " + configPath + " before. To undo: rm " + configPath + " && tlp start\n";
  } else {
    text += "The previous configuration is saved in " + backupPath + ".\n" +
            "To undo: kelvora --restore " + backupPath + "\n" +
            "     or: cp " + backupPath + " " + configPath + " && tlp start\n";
  }
  // The fixture laptop runs on its battery.
  return text + MeasureHintLine + "To see the settings TLP now uses: tlp-stat -c\n";
}

std::string ReviewBlocks(const std::string& out) {
  const std::string closingRule = std::string(60, '=') + "\n";
  const std::string question = "\nDo you want to apply this configuration? (y/N): ";
  size_t end = out.find(question);
  if (end == std::string::npos) return "NO QUESTION";
  size_t rule = out.rfind(closingRule, end);
  if (rule == std::string::npos) return "NO CLOSING RULE";
  return out.substr(rule + closingRule.size(), end - rule - closingRule.size());
}

std::string BackupLogged(const std::string& out) {
  static const std::regex line(R"(level=INFO msg="Backed up existing configuration" component=tlp backup=(\S+))");
  for (const std::string& entry : LogLines(out, LogsIn::ScreenOutput)) {
    std::smatch m;
    if (std::regex_match(entry, m, line)) return m[1];
  }
  return "";
}

void ExpectAppliedTo(const RunResult& r, const Expected& e, const std::optional<std::string>& written) {
  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(r.err, "");
  ExpectReviewScreen(r.out, e);
  ASSERT_TRUE(written);
  ExpectWrittenFile(*written, e);
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, e.settings.size()))) << r.out;
}

std::vector<std::string> WarnLines(const std::string& out) {
  std::vector<std::string> warns;
  for (const auto& line : LogLines(out, LogsIn::ScreenOutput))
    if (line.starts_with("level=WARN")) warns.push_back(line);
  return warns;
}

void ExpectWrittenFile(const std::string& text, const Expected& e) {
  WrittenFile file = ParseWrittenFile(text);
  ASSERT_EQ(file.header.size(), 4u) << text;
  EXPECT_EQ(file.header[0], "# TLP Configuration File");
  EXPECT_TRUE(std::regex_match(file.header[1], std::regex(R"(# Generated by Kelvora on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << file.header[1];
  // Which Kelvora, and the service and model (or the fixed rules).
  EXPECT_TRUE(std::regex_match(file.header[2], std::regex(R"(# Kelvora 1\.0\.0; settings from \S.*)"))) << file.header[2];
  EXPECT_EQ(file.header[3], "# " + e.description);
  EXPECT_EQ(file.settings, e.settings);
  std::map<std::string, std::string> comments;
  for (const auto& [key, reason] : e.rationale) {
    if (e.settings.contains(key)) comments[key] = "# " + reason;
  }
  EXPECT_EQ(file.comments, comments);
  EXPECT_EQ(file.warnings, e.warnings);
  // Every setting line is followed by an empty line; the file ends with the
  // last warning, or with the empty line after the last setting.
  if (e.warnings.empty()) {
    EXPECT_TRUE(text.ends_with("\n\n"));
  } else {
    EXPECT_TRUE(text.ends_with("# - " + e.warnings.back() + "\n"));
  }
}

}  // namespace kelvora::e2e

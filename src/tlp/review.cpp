#include "tlp/review.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/config_file.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

struct Category {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Shown in declaration order; within a category, keys in list order.
std::vector<Category> categoryTable() {
  return {
      {"General", {"TLP_ENABLE", "TLP_WARN_LEVEL", "TLP_DEBUG"}},
      {"CPU",
       {"CPU_SCALING_GOVERNOR_ON_AC", "CPU_SCALING_GOVERNOR_ON_BAT", "CPU_SCALING_MIN_FREQ_ON_AC",
        "CPU_SCALING_MAX_FREQ_ON_AC", "CPU_SCALING_MIN_FREQ_ON_BAT", "CPU_SCALING_MAX_FREQ_ON_BAT"}},
      {"Platform", {"PLATFORM_PROFILE_ON_AC", "PLATFORM_PROFILE_ON_BAT"}},
      {"Disk",
       {"DISK_APM_LEVEL_ON_AC", "DISK_APM_LEVEL_ON_BAT", "DISK_SPINDOWN_TIMEOUT_ON_AC",
        "DISK_SPINDOWN_TIMEOUT_ON_BAT"}},
      {"Graphics", {"RADEON_DPM_STATE_ON_AC", "RADEON_DPM_STATE_ON_BAT"}},
      {"Network", {"WIFI_PWR_ON_AC", "WIFI_PWR_ON_BAT"}},
      {"USB", {"USB_AUTOSUSPEND", "USB_BLACKLIST"}},
  };
}

const std::string longRule(60, '=');
// The warning sign, its emoji variation selector and two blanks, as the
// screen's own warnings begin.
constexpr std::string_view noticeSign = "\u26a0\ufe0f  ";
const std::string shortRule(40, '-');
constexpr std::string_view approvalQuestion = "\nDo you want to apply this configuration?";

// Texts from the service are shown with their control characters as blanks,
// so none of them can move the cursor or redraw the screen the user approves.
std::string settingLine(const types::TLPConfiguration& config, const std::string& key, const std::string& value) {
  std::string line = "  " + OneLine(key) + " = " + OneLine(value);
  if (auto it = config.Rationale.find(key); it != config.Rationale.end()) line += " (" + OneLine(it->second) + ")";
  return line;
}

// "   - KEY = VALUE: what TLP makes of it".
std::string findingLine(const types::StringMap& settings, const Finding& finding) {
  auto it = settings.find(finding.Key);
  std::string value = it == settings.end() ? std::string() : OneLine(it->second);
  return "   - " + OneLine(finding.Key) + " = " + value + ": " + OneLine(finding.Text) + "\n";
}

// A renamed setting's line. Given under both names with two values, the file
// holds one line, with the value of the line TLP would read last (the later
// name's), and the line says so.
std::string renamedLine(const types::StringMap& settings, const Finding& finding) {
  std::string line = findingLine(settings, finding);
  auto renamed = settings.find(finding.Suggestion);
  auto old = settings.find(finding.Key);
  if (renamed == settings.end() || old == settings.end() || renamed->second == old->second) return line;
  const std::string& kept = finding.Key > finding.Suggestion ? old->second : renamed->second;
  line.pop_back();
  return line + "; " + OneLine(finding.Suggestion) + " = " + OneLine(renamed->second) +
         " is given too: the file holds " + OneLine(finding.Suggestion) + " = " + OneLine(kept) +
         ", the value TLP would read last\n";
}

// The findings of one kind under `heading`, a line each; empty without any.
using FindingLine = std::string (*)(const types::StringMap&, const Finding&);
std::string kindBlock(const types::StringMap& settings, const std::vector<Finding>& findings, FindingKind kind,
                      std::string_view heading, FindingLine lineOf = findingLine) {
  std::string lines;
  for (const Finding& finding : findings) {
    if (finding.Kind == kind) lines += lineOf(settings, finding);
  }
  if (lines.empty()) return {};
  return std::string(heading) + lines;
}

}  // namespace

std::string Configuration::Screen() const {
  const std::vector<Category> categories = categoryTable();
  std::string screen = "\n" + longRule + "\n";
  screen += "GENERATED TLP CONFIGURATION\n";
  screen += longRule + "\n";
  screen += "\nDescription: " + OneLine(config_.Description) + "\n";
  if (!config_.Warnings.empty()) {
    screen += "\n" + std::string(noticeSign) + "WARNINGS:\n";
    for (const std::string& warning : config_.Warnings) screen += "   - " + OneLine(warning) + "\n";
  }
  screen += "\nConfiguration Settings:\n";
  screen += shortRule + "\n";

  for (const Category& category : categories) {
    std::string block;
    for (std::string_view key : category.keys) {
      auto it = config_.Settings.find(std::string(key));
      if (it == config_.Settings.end()) continue;
      if (block.empty()) block = "\n" + std::string(category.name) + ":\n";
      block += settingLine(config_, it->first, it->second) + "\n";
    }
    screen += block;
  }

  screen += "\nOther Settings:\n";
  for (const auto& [key, value] : config_.Settings) {
    bool categorized = false;
    for (const Category& category : categories) {
      for (std::string_view listed : category.keys) categorized = categorized || listed == key;
    }
    if (!categorized) screen += settingLine(config_, key, value) + "\n";
  }
  screen += longRule + "\n";
  return screen;
}

utils::Status Configuration::Present(utils::Console& console, std::span<const std::string> blocks) const {
  std::string text = Screen();
  for (const std::string& block : blocks) text += block;
  console.Print(text);
  return AskApproval(console);
}

utils::Status Configuration::AskApproval(utils::Console& console) const {
  // The console's yes/no rule: a first word of y or yes, in any case.
  if (utils::GetUserConfirmation(console, approvalQuestion)) return {};
  return utils::Fail("configuration rejected by user");
}

std::string FindingsBlock(const types::StringMap& settings, const std::vector<Finding>& findings) {
  std::string lines;
  bool refused = false;
  bool leftOut = false;
  for (const Finding& finding : findings) {
    if (!LeavesOut(finding)) continue;
    lines += findingLine(settings, finding);
    refused = refused || finding.Kind == FindingKind::Refused;
    leftOut = leftOut || finding.Kind != FindingKind::Refused;
  }
  if (lines.empty()) return {};
  std::string block = "\n" + std::string(noticeSign) + "TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n" + lines;
  if (refused) {
    block += "Applying this configuration will fail: nothing is written while a setting is refused.\n";
  } else if (leftOut) {
    block += "These settings will be left out of the file.\n";
  }
  return block;
}

std::string RenamesBlock(const types::StringMap& settings, const std::vector<Finding>& findings) {
  return kindBlock(settings, findings, FindingKind::Renamed,
                   "\nTLP will read these under their new names; the file holds them so:\n", renamedLine);
}

std::string NotesBlock(const types::StringMap& settings, const std::vector<Finding>& findings) {
  return kindBlock(settings, findings, FindingKind::Note, "\nNotes on these settings:\n");
}

std::string KeptSettingsBlock(const types::StringMap& own, const std::vector<Finding>& notKept,
                              const types::StringMap& configured, std::string_view file, bool ignored) {
  std::map<std::string_view, const Finding*> byKey;
  for (const Finding& f : notKept) byKey.emplace(f.Key, &f);
  std::string kept;
  std::string changed;
  std::string refused;
  for (const auto& [key, value] : own) {
    if (auto f = byKey.find(key); f != byKey.end()) {
      refused += findingLine(own, *f->second);
    } else if (auto set = configured.find(key); set != configured.end()) {
      changed += "  Your file sets " + OneLine(key) + "=" + OneLine(value) + "; the new configuration sets " +
                 OneLine(set->second) + "\n";
    } else {
      kept += "  " + OneLine(key) + " = " + OneLine(value) + "\n";
    }
  }
  const std::string which = ignored ? std::string(file) : std::string("The current file");
  std::string block;
  if (!kept.empty()) {
    block += ignored ? "\n" + which + " sets these, which TLP " + "no longer reads from that file; they are kept in the new file unless you say no:\n" + kept
                     : "\nThe current file sets these, which the new configuration does not; they are kept unless you say no:\n" + kept;
  }
  if (!changed.empty()) {
    block += "\n" + which + " sets these otherwise than the new configuration; kept, your value wins, unless you say no:\n" +
             changed;
  }
  if (!refused.empty()) block += "\n" + which + " sets these, which TLP would not take; they are not kept:\n" + refused;
  return block;
}

std::string PowerManagersBlock(const std::vector<PowerManagerService>& services) {
  if (services.empty()) return {};
  std::string block = "\n" + std::string(noticeSign) + "OTHER POWER MANAGERS ARE ACTIVE:\n";
  std::vector<std::string> units;
  for (const PowerManagerService& service : services) {
    block += "   - " + service.Name + " (" + service.Unit + ")\n";
    units.push_back(service.Unit);
  }
  block += "They change the same settings as TLP: they would override TLP's settings or fight over them.\n";
  // Masked, not only disabled: power-profiles-daemon, for one, is started
  // again on demand by D-Bus.
  block += "To leave power management to TLP: systemctl mask --now " + utils::Join(units, " ") + "\n";
  return block;
}

}  // namespace kelvora::tlp

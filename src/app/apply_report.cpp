#include "app/apply_report.h"

#include <map>
#include <string_view>
#include <utility>

#include "tlp/config_file.h"
#include "utils/text.h"

namespace kelvora::app {

std::string UndoLines(const tlp::ApplyResult& applied) {
  if (applied.BackupPath.empty()) {
    // Only this file was not there: another (an /etc/default/tlp that the
    // release does not read) may have been.
    return "There was no " + applied.ConfigPath + " before. To undo: rm " + applied.ConfigPath + " && tlp start\n";
  }
  return "The previous configuration is saved in " + applied.BackupPath + ".\n" +
         "To undo: kelvora --restore " + applied.BackupPath + "\n" +
         "     or: cp " + applied.BackupPath + " " + applied.ConfigPath + " && tlp start\n";
}

std::string InterruptedAfterApplyText(const tlp::ApplyResult& applied) {
  return "\nThe new configuration is in place in " + applied.ConfigPath + "; the run was interrupted after it.\n" +
         UndoLines(applied);
}

std::string NotAppliedText(const tlp::ApplyResult& applied) {
  std::string text =
      "\n✗ The new configuration is in place in " + applied.ConfigPath + ", but TLP did not apply it.\n";
  text += "tlp start failed: " + applied.ReloadError->Text() + "\n";
  if (!applied.ReloadMessage.empty()) {
    text += "TLP said:\n";
    utils::ForEachLine(applied.ReloadMessage,
                       [&text](std::string_view line) { text += "  " + tlp::OneLine(line) + "\n"; });
  }
  return text + UndoLines(applied);
}

std::string TLPSaidText(const tlp::ApplyResult& applied) {
  if (applied.ReloadOutput.empty()) return {};
  std::string text = "TLP said:\n";
  utils::ForEachLine(applied.ReloadOutput, [&text](std::string_view line) {
    if (!utils::TrimSpace(line).empty()) text += "  " + tlp::OneLine(line) + "\n";
  });
  return text;
}

std::string ThresholdLines(const types::StringMap& approved, const system::KernelPowerState& state) {
  // By battery: the start and stop levels approved.
  std::map<std::string, std::pair<std::string, std::string>> levels;
  for (const auto& [key, value] : approved) {
    for (std::string_view prefix : {"START_CHARGE_THRESH_", "STOP_CHARGE_THRESH_"}) {
      if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
      auto& battery = levels[key.substr(prefix.size())];
      (prefix.starts_with("START") ? battery.first : battery.second) = value;
    }
  }
  std::string text;
  for (const auto& [battery, level] : levels) {
    const auto& [start, stop] = level;
    std::string line = tlp::OneLine(battery);
    if (!stop.empty()) {
      line += " will stop charging at " + tlp::OneLine(stop) + " %";
      if (!start.empty()) line += " and start again below " + tlp::OneLine(start) + " %";
    } else {
      line += " will start charging below " + tlp::OneLine(start) + " %";
    }
    if (auto charge = state.Charge.find(battery); charge != state.Charge.end()) {
      line += "; it is at " + tlp::OneLine(charge->second) + " % now";
    }
    text += line + "\n";
  }
  return text;
}

std::string ServiceNote(std::optional<bool> enabled) {
  if (!enabled.has_value() || *enabled) return {};
  return "TLP's service is not enabled: it will not apply these settings at boot. "
         "Enable it with: systemctl enable tlp\n";
}

std::string UsedAllText(std::size_t count) {
  return "TLP now uses all " + std::to_string(count) + " approved settings.\n";
}

std::string NotUsedText(const std::vector<tlp::Mismatch>& mismatches, const tlp::ApplyResult& applied) {
  return NotUsedLines(mismatches) + UndoLines(applied);
}

std::string NotUsedLines(const std::vector<tlp::Mismatch>& mismatches) {
  std::string text = "\n\u2717 TLP does not use " + std::to_string(mismatches.size()) + " of the approved settings:\n";
  for (const tlp::Mismatch& m : mismatches) {
    text += "  " + tlp::OneLine(m.Key) + ": approved " + tlp::OneLine(m.Approved);
    if (m.Used) {
      text += ", TLP uses " + tlp::OneLine(m.Used->Value) + " (" + tlp::OneLine(m.Used->Source) + ")\n";
    } else {
      text += ", TLP does not read it\n";
    }
  }
  return text;
}

std::optional<utils::Error> NotReloaded(utils::Console& console, const tlp::ApplyResult& applied,
                                        std::string_view what) {
  if (applied.Reloaded()) return std::nullopt;
  console.Print(NotAppliedText(applied));
  return utils::Error("TLP did not apply the " + std::string(what) + " configuration", *applied.ReloadError);
}

std::optional<utils::Error> TellNotUsed(utils::Console& console, const tlp::UseProof& proof,
                                        const tlp::ApplyResult* applied, std::string_view what) {
  const std::vector<tlp::Mismatch>& mismatches = proof.Mismatches;
  if (mismatches.empty()) return std::nullopt;
  console.Print(applied != nullptr ? NotUsedText(mismatches, *applied) : NotUsedLines(mismatches));
  return utils::Error("TLP does not use " + std::to_string(mismatches.size()) + " of the " + std::string(what) +
                      " settings");
}

std::string PowerManagersReminder(const std::vector<tlp::PowerManagerService>& services) {
  if (services.empty()) return {};
  std::vector<std::string> names, units;
  for (const tlp::PowerManagerService& service : services) {
    names.push_back(service.Name);
    units.push_back(service.Unit);
  }
  return "Still active beside TLP, and may override its settings: " + utils::Join(names, ", ") + ".\n" +
         "To mask them: systemctl mask --now " + utils::Join(units, " ") + "\n";
}

}  // namespace kelvora::app

#include "app/apply_report.h"

#include <string_view>

#include "tlp/config_file.h"
#include "utils/text.h"

namespace kelvora::app {

std::string UndoLines(const tlp::ApplyResult& applied) {
  if (applied.BackupPath.empty()) {
    return "There was no TLP configuration file before. To undo: rm " + applied.ConfigPath + " && tlp start\n";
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

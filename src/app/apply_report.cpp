#include "app/apply_report.h"

#include <string_view>

#include "tlp/config_file.h"

namespace kelvora::app {

std::string UndoLines(const tlp::ApplyResult& applied) {
  if (applied.BackupPath.empty()) {
    return "There was no TLP configuration file before. To undo: rm " + applied.ConfigPath + " && tlp start\n";
  }
  return "The previous configuration is saved in " + applied.BackupPath + ".\n" +
         "To undo: kelvora --restore " + applied.BackupPath + "\n" +
         "     or: cp " + applied.BackupPath + " " + applied.ConfigPath + " && tlp start\n";
}

std::string NotAppliedText(const tlp::ApplyResult& applied) {
  std::string text =
      "\n✗ The new configuration is in place in " + applied.ConfigPath + ", but TLP did not apply it.\n";
  text += "tlp start failed: " + applied.ReloadError->Text() + "\n";
  if (!applied.ReloadMessage.empty()) {
    text += "TLP said:\n";
    std::size_t from = 0;
    while (from <= applied.ReloadMessage.size()) {
      std::size_t nl = applied.ReloadMessage.find('\n', from);
      if (nl == std::string::npos) nl = applied.ReloadMessage.size();
      text += "  " + tlp::OneLine(std::string_view(applied.ReloadMessage).substr(from, nl - from)) + "\n";
      from = nl + 1;
    }
  }
  return text + UndoLines(applied);
}

}  // namespace kelvora::app

#include "tlp/changes.h"

#include <string_view>

#include "tlp/config_file.h"

namespace kelvora::tlp {
namespace {

constexpr std::string_view heading = "\nChanges against the current TLP file:\n";
constexpr std::string_view arrow = " \u2192 ";
constexpr std::string_view dropped = "(dropped)";
constexpr std::string_view notSet = "(not set)";

std::string shown(const std::string& value) {
  if (value.empty()) return "\"\"";
  return SettingValueText(OneLine(value));
}

std::string line(const std::string& key, std::string_view from, std::string_view to) {
  std::string text = "  " + OneLine(key) + ": ";
  text += from;
  text += arrow;
  text += to;
  text += '\n';
  return text;
}

}  // namespace

std::string ChangesBlock(const types::StringMap& current, const types::StringMap& next, AddedSettings added) {
  // Both maps are in key order: one merge walk gives the lines in key order.
  std::string lines;
  auto cur = current.begin();
  auto nxt = next.begin();
  while (cur != current.end() || nxt != next.end()) {
    if (nxt == next.end() || (cur != current.end() && cur->first < nxt->first)) {
      lines += line(cur->first, shown(cur->second), dropped);
      ++cur;
    } else if (cur == current.end() || nxt->first < cur->first) {
      if (added == AddedSettings::Listed) lines += line(nxt->first, notSet, shown(nxt->second));
      ++nxt;
    } else {
      if (cur->second != nxt->second) lines += line(cur->first, shown(cur->second), shown(nxt->second));
      ++cur;
      ++nxt;
    }
  }
  if (lines.empty()) return "";
  return std::string(heading) + lines;
}

}  // namespace kelvora::tlp

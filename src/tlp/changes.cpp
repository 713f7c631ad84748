#include "tlp/changes.h"

#include "tlp/config_file.h"

namespace kelvora::tlp {
namespace {

constexpr std::string_view heading = "\nEvery setting whose value TLP will use changes:\n";
constexpr std::string_view arrow = " \u2192 ";
constexpr std::string_view dropped = "(dropped)";
constexpr std::string_view notSet = "(not set)";

std::string shown(const MergedSetting& setting, std::string_view tlpFile) {
  std::string text = setting.Value.empty() ? "\"\"" : SettingValueText(OneLine(setting.Value));
  // Where the value comes from, when that is not the TLP file: the last
  // place that set it.
  if (setting.Sources.empty() || setting.Sources.back().File != tlpFile) {
    text += " (" + OneLine(setting.SourceText()) + ")";
  }
  return text;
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

std::string ChangesBlock(const MergedConfig& before, const MergedConfig& after, std::string_view tlpFile) {
  // Both maps are in key order: one merge walk gives the lines in key order.
  std::string lines;
  auto old = before.begin();
  auto now = after.begin();
  while (old != before.end() || now != after.end()) {
    if (now == after.end() || (old != before.end() && old->first < now->first)) {
      if (!old->second.Value.empty()) lines += line(old->first, shown(old->second, tlpFile), dropped);
      ++old;
    } else if (old == before.end() || now->first < old->first) {
      if (!now->second.Value.empty()) lines += line(now->first, notSet, shown(now->second, tlpFile));
      ++now;
    } else {
      if (old->second.Value != now->second.Value) {
        lines += line(old->first, shown(old->second, tlpFile), shown(now->second, tlpFile));
      }
      ++old;
      ++now;
    }
  }
  if (lines.empty()) return "";
  return std::string(heading) + lines;
}

}  // namespace kelvora::tlp

#include "tlp/tlp_stat.h"

#include "tlp/check.h"
#include "utils/text.h"

namespace kelvora::tlp {

ReportedConfig ParseConfiguredSettings(std::string_view output) {
  ReportedConfig reported;
  utils::ForEachLine(output, [&reported](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // SOURCE: NAME="VALUE", where a value holds no double quote.
    std::size_t open = line.find("=\"");
    if (open == std::string_view::npos) return;
    std::size_t close = line.find('"', open + 2);
    if (close == std::string_view::npos) return;
    std::size_t colon = line.rfind(": ", open);
    if (colon == std::string_view::npos || colon == 0) return;
    std::string_view name = line.substr(colon + 2, open - colon - 2);
    if (!IsTLPName(name)) return;
    reported[std::string(name)] =
        ReportedSetting{std::string(line.substr(open + 2, close - open - 2)), std::string(line.substr(0, colon))};
  });
  return reported;
}

std::vector<Mismatch> CompareWithTLP(const types::StringMap& written, const ReportedConfig& reported) {
  std::vector<Mismatch> mismatches;
  for (const auto& [key, value] : written) {
    auto it = reported.find(key);
    if (it == reported.end()) {
      mismatches.push_back({key, value, std::nullopt});
    } else if (it->second.Value != value) {
      mismatches.push_back({key, value, it->second});
    }
  }
  return mismatches;
}

}  // namespace kelvora::tlp

#include "tlp/tlp_stat.h"

#include "tlp/check.h"

namespace kelvora::tlp {

ReportedConfig ParseConfiguredSettings(std::string_view output) {
  ReportedConfig reported;
  for (std::size_t pos = 0; pos < output.size();) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // SOURCE: NAME="VALUE", where a value holds no double quote.
    std::size_t open = line.find("=\"");
    if (open == std::string_view::npos) continue;
    std::size_t close = line.find('"', open + 2);
    if (close == std::string_view::npos) continue;
    std::size_t colon = line.rfind(": ", open);
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(colon + 2, open - colon - 2);
    if (!IsTLPName(name)) continue;
    reported[std::string(name)] =
        ReportedSetting{std::string(line.substr(open + 2, close - open - 2)), std::string(line.substr(0, colon))};
  }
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

#include "tlp/setting_rules.h"

#include <string_view>

#include "tlp/config_file.h"
#include "tlp/paths.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

bool isValidGovernor(std::string_view value) {
  for (std::string_view governor : ValidGovernors) {
    if (value == governor) return true;
  }
  return false;
}

}  // namespace

utils::Status ValidateSetting(const std::string& key, const std::string& value) {
  if (auto ok = CheckKey(key); !ok) return ok;
  if (key == "TLP_ENABLE" && value != "0" && value != "1") {
    return utils::Fail("TLP_ENABLE must be 0 or 1, got: " + value);
  }
  if ((key == "CPU_SCALING_GOVERNOR_ON_AC" || key == "CPU_SCALING_GOVERNOR_ON_BAT") && !isValidGovernor(value)) {
    return utils::Fail("invalid CPU governor: " + value);
  }
  return CheckValue(key, value);
}

types::StringMap ParseConfigText(std::string_view content) {
  types::StringMap settings;
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = utils::TrimSpace(content.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    utils::KeyValue kv = utils::ParseKeyValue(line);
    if (!kv.Ok) continue;
    settings[kv.Key] = kv.Value;  // a later line with the same key wins
  }
  return settings;
}

utils::Result<types::StringMap> ReadConfigFile(const std::string& path) {
  auto content = utils::ReadFileContent(path, MaxConfigFileBytes);
  if (!content) return std::unexpected(content.error());
  return ParseConfigText(*content);
}

}  // namespace kelvora::tlp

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
  utils::ForEachLine(content, [&settings](std::string_view raw) {
    std::string_view line = utils::TrimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    utils::KeyValue kv = utils::ParseKeyValue(line);
    if (kv.Ok) settings[kv.Key] = kv.Value;  // a later line with the same key wins
  });
  return settings;
}

utils::Result<types::StringMap> ReadConfigFile(const std::string& path) {
  auto content = utils::ReadFileContent(path, MaxConfigFileBytes);
  if (!content) return std::unexpected(content.error());
  return ParseConfigText(*content);
}

}  // namespace kelvora::tlp

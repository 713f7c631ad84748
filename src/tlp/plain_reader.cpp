/*
 * Turns the text of one settings file into a key-to-value map; ReadConfigFile loads the content
 * and leaves the parsing to ParseConfigText.
 */
#include "tlp/plain_reader.h"

#include "tlp/config_paths.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::tlp {

types::StringMap ParseConfigText(std::string_view content) {
  types::StringMap settings;
  utils::ForEachLine(content, [&settings](std::string_view raw) {
    std::string_view line = utils::TrimSpace(raw);
    // Trimming first makes an indented "#" line a comment too; a "#" further along is left to
    // ParseKeyValue.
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

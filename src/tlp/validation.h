// The rules of TLP's file that need no program run: the validation every
// setting must pass before a file is written, and the plain reader of one
// TLP file. They belong to no Manager: the checker, the backups and the
// restore use them directly.
#pragma once

#include <string>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

// The validation rule for one setting, as ValidateConfig applies it to each:
// "empty setting key found", "invalid setting key: %s", "TLP_ENABLE must be 0
// or 1, got: %s", "invalid CPU governor: %s", "invalid value for %s: %s". A
// setting's verdict does not depend on the other settings.
utils::Status ValidateSetting(const std::string& key, const std::string& value);

// The settings of one TLP file, read as the manager reads it: trimmed lines,
// "#" comment lines and lines without "=" skipped, KEY=VALUE split with the
// quotes around VALUE removed, a later line of a key winning. No line-length
// limit; the file may be up to MaxConfigFileBytes.
utils::Result<types::StringMap> ReadConfigFile(const std::string& path);
// The same for a file's content.
types::StringMap ParseConfigText(std::string_view content);

}  // namespace kelvora::tlp

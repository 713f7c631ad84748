// The plain reader of one TLP file, as the status and the backups count its
// settings: no release's grammar, no other file of TLP's.
#pragma once

#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

// The settings of one TLP file, read as the manager reads it: trimmed lines,
// "#" comment lines and lines without "=" skipped, KEY=VALUE split with the
// quotes around VALUE removed, a later line of a key winning. No line-length
// limit; the file may be up to MaxConfigFileBytes.
utils::Result<types::StringMap> ReadConfigFile(const std::string& path);
// The same for a file's content.
types::StringMap ParseConfigText(std::string_view content);

}  // namespace kelvora::tlp

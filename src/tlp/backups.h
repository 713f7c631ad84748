// The backups of the TLP file that applying a configuration leaves next to it:
// "<file>.backup.<unix seconds>", or "<file>.backup.<unix seconds>.<n>" for a
// second one made within the same second. Only regular files of such a name
// count: a link or anything else there is not a backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/setting_rules.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

struct Backup {
  std::string Name;  // "tlp.conf.backup.1741944413"
  std::string Path;  // beside the TLP file
  types::TimePoint Made;
  int Suffix = 0;  // the n of a ".n" name
  // The settings as the manager reads them, or why the file cannot be read.
  utils::Result<types::StringMap> Settings = types::StringMap{};
};

// The Unix seconds and the suffix of a backup name of the file named
// `configName` ("tlp.conf"); nothing for any other name.
struct BackupName {
  int64_t Seconds = 0;
  int Suffix = 0;
};
std::optional<BackupName> ParseBackupName(std::string_view configName, std::string_view name);

// The backups of the TLP file at `configPath`, newest first. A directory that
// does not exist holds none; one that cannot be listed is the error "failed to
// list backups: %w".
utils::Result<std::vector<Backup>> ListBackups(const std::string& configPath);

// The backup of `backups` that `given` names: its name, or its path written as
// the TLP file's directory `configDir` ("/etc"), a slash and the name. Any
// other form (a relative path, "..", another directory) names none.
const Backup* FindBackup(const std::vector<Backup>& backups, std::string_view given, std::string_view configDir);

}  // namespace kelvora::tlp

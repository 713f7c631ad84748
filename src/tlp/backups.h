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

#include "utils/files.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

struct Backup {
  std::string Name;        // "tlp.conf.backup.1741944413"
  std::string Path;        // beside the TLP file
  std::string ConfigPath;  // the TLP file it is a backup of, and is restored to
  types::TimePoint Made;
  int Suffix = 0;  // the n of a ".n" name
  // The file that was listed: a restore takes that file or none.
  utils::FileIdentity Identity;
  // How many settings it holds, as the manager reads them, or why it cannot
  // be read. Its settings themselves are not kept.
  utils::Result<std::size_t> SettingsCount = std::size_t{0};
};

// Copies `configPath` to `backupPath`, or, when that name is taken (an
// existing name is never replaced, a link there is not followed), to
// `backupPath`.1, .2, ...; the name used. The backup is never more readable
// than the file it copies: 0644 at most. Errors are the platform's texts
// ("open PATH: no such file or directory"). `current`, when given, is the
// file's content as read already: those bytes are copied.
utils::Result<std::string> BackupFile(const std::string& configPath, const std::string& backupPath,
                                      std::optional<std::string_view> current = std::nullopt);

// The Unix seconds and the suffix of a backup name of the file named
// `configName` ("tlp.conf"); nothing for any other name.
struct BackupName {
  int64_t Seconds = 0;
  int Suffix = 0;
};
std::optional<BackupName> ParseBackupName(std::string_view configName, std::string_view name);

// The backups of every TLP file of `configPaths` together, newest first. A
// directory that does not exist holds none; one that cannot be listed is the
// error "failed to list backups: %w". A name whose seconds the clock cannot
// hold is no backup.
utils::Result<std::vector<Backup>> ListBackupsOf(const std::vector<std::string>& configPaths);

// The backup of `backups` that `given` names: its name, or its path written as
// the directory of its TLP file (`root` left off: "/etc"), a slash and the
// name. Any other form (a relative path, "..", another directory) names none.
const Backup* FindBackup(const std::vector<Backup>& backups, std::string_view given, std::string_view root = {});

}  // namespace kelvora::tlp

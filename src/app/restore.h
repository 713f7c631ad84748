// The restore command, `kelvora --restore [BACKUP]`: puts a backup of the TLP
// file back in place. It lists the backups beside the file (newest first) and
// asks which one to take, unless BACKUP names one; shows what changes against
// the current file and asks for approval; then, like an apply, backs up the
// current file, replaces it crash-safely with the backup's content byte for
// byte, and runs `tlp start`. It holds the run lock throughout and needs the
// right to write the TLP file.
#pragma once

#include <optional>
#include <string>

#include "utils/console.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::app {

// `backup`: BACKUP as given on the command line, or nothing to choose from the
// list. `root` prefixes the fixed paths (the TLP file, the run lock); only
// tests set it. Absent error once the backup is in place and TLP has applied
// it.
utils::Status RestoreBackup(const utils::Context& ctx, const utils::Logger& logger, utils::Console& console,
                            const std::optional<std::string>& backup, const std::string& root = "");

}  // namespace kelvora::app

// One Kelvora at a time: a run, and the restore command, hold the run lock
// from before they look at TLP until they end, so two of them never read and
// replace the TLP file at once. A second one started meanwhile ends at once.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/lock.h"

namespace kelvora::app {

inline constexpr std::string_view RunLockPath = "/run/kelvora.lock";
inline constexpr std::string_view RunInProgress = "another Kelvora run is in progress";

// The held lock; RunInProgress while another run holds it; "failed to take
// the run lock: %w" when the file cannot be opened or locked (without root,
// /run cannot be written). `root` prefixes RunLockPath; only tests set it.
utils::Result<utils::FileLock> TakeRunLock(const std::string& root = "");

// Before the TLP file is replaced: the lock held is still the run lock (the
// lock file may have been removed meanwhile, and another run may have made a
// new one). RunInProgress when another run holds the lock now.
utils::Status RenewRunLock(utils::FileLock& lock, const std::string& root = "");

}  // namespace kelvora::app

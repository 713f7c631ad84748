#include "app/run_lock.h"

namespace kelvora::app {

utils::Result<utils::FileLock> TakeRunLock(const std::string& root) {
  // Only root may open it, so no other user can hold it and keep root's runs
  // from starting.
  auto lock = utils::FileLock::TryExclusive(root + std::string(RunLockPath), 0600);
  if (!lock) return utils::Wrap("failed to take the run lock", lock.error());
  if (!*lock) return utils::Fail(std::string(RunInProgress));
  return std::move(**lock);
}

utils::Status RenewRunLock(utils::FileLock& lock, const std::string& root) {
  auto held = lock.Renew(root + std::string(RunLockPath), 0600);
  if (!held) return utils::Wrap("failed to take the run lock", held.error());
  if (!*held) return utils::Fail(std::string(RunInProgress));
  return {};
}

}  // namespace kelvora::app

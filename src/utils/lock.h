// FileLock holds an exclusive advisory lock (flock(2)) on a file for as long
// as it lives. Platform code: the lock's system calls are made here; which
// file, and what a lock held elsewhere means, is the caller's.
//
// The lock belongs to the open file, not to the name: it ends when the object
// is destroyed or the process ends in any way (a killed process never leaves
// it behind), and it is not handed to the programs the process starts (the
// descriptor is closed on exec).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "utils/error.h"
#include "utils/fd.h"

namespace kelvora::utils {

class FileLock {
 public:
  // Opens `path` (creating it with permission bits `mode` when it is missing;
  // a symbolic link is refused) and takes the lock without waiting. Nothing
  // when another open file holds it; "open PATH: description" or "flock PATH:
  // description" on failure.
  static Result<std::optional<FileLock>> TryExclusive(const std::string& path, mode_t mode);

  // Makes sure the lock held is still the one on the file `path` names: when
  // the file was removed or replaced meanwhile, the lock is taken again on
  // what `path` names now. False when another open file holds that one.
  Result<bool> Renew(const std::string& path, mode_t mode);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

}  // namespace kelvora::utils

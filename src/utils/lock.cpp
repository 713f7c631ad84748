// The lock's system calls: open and flock.
#include "utils/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/text.h"

namespace kelvora::utils {

namespace {

// Whether `path` still names the file open at `fd`: a lock on a file that
// was unlinked (or replaced) after it was opened keeps no other run out.
bool stillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::TryExclusive(const std::string& path, mode_t mode) {
  // A few tries: each one that finds its file gone after the lock was taken
  // opens the path again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return Fail(SysErrorText("open", path, errno));
    int rc;
    do {
      rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return Fail(SysErrorText("flock", path, errno));
    }
    if (stillNamed(fd.Get(), path)) return std::optional<FileLock>(FileLock(std::move(fd)));
  }
  return Fail("flock " + path + ": the lock file keeps being replaced");
}

Result<bool> FileLock::Renew(const std::string& path, mode_t mode) {
  if (stillNamed(fd_.Get(), path)) return true;
  auto again = TryExclusive(path, mode);
  if (!again) return std::unexpected(again.error());
  if (!*again) return false;
  fd_ = std::move((*again)->fd_);
  return true;
}

}  // namespace kelvora::utils

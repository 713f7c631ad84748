// The lock's system calls: open and flock.
#include "utils/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "utils/text.h"

namespace kelvora::utils {

Result<std::optional<FileLock>> FileLock::TryExclusive(const std::string& path, mode_t mode) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(SysErrorText("open", path, errno));
  for (;;) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(SysErrorText("flock", path, errno));
  }
}

}  // namespace kelvora::utils

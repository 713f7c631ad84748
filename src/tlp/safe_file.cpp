#include "tlp/safe_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/text.h"

namespace kelvora::tlp {
namespace {

// Distinct backup names tried before giving up.
constexpr int maxNameSuffix = 1000;
// The kernel's own limit on a chain of symbolic links.
constexpr int maxLinkHops = 40;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

utils::Status sysFail(std::string_view op, std::string_view path, int err) {
  return utils::Fail(utils::SysErrorText(op, path, err));
}

}  // namespace

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

utils::Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < maxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some file systems report no size for links; a link's text is at most
    // PATH_MAX bytes, and one byte more shows that it was not cut short.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > PATH_MAX ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;  // gone meanwhile: whatever is there now is written through the name
    if (static_cast<std::size_t>(n) == buf.size()) {
      return utils::Fail(utils::SysErrorText("readlink", current, ENAMETOOLONG));
    }
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) return utils::Fail(utils::SysErrorText("readlink", current, ENOENT));
    current = target.front() == '/' ? target : DirName(current) + "/" + target;
  }
  return utils::Fail(utils::SysErrorText("open", path, ELOOP));
}

utils::Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysFail("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysFail("mkdir", dir, err);
  }
  // mkdir's bits pass through the umask; the directory gets exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) return sysFail("chmod", dir, errno);
  return {};
}

utils::Result<std::string> ReadFileContent(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return utils::Fail(utils::SysErrorText("open", path, errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(utils::SysErrorText("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

utils::Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return sysFail("open", dir, errno);
  if (::fsync(fd.get()) != 0) return sysFail("fsync", dir, errno);
  return {};
}

utils::Result<TempFile> TempFile::Create(const std::string& dir, std::string_view base) {
  std::string pattern = dir + "/." + std::string(base) + ".XXXXXX";
  std::string path = pattern;
  // mkostemp creates the name exclusively (O_EXCL), with permission bits 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return utils::Fail(utils::SysErrorText("open", pattern, errno));
  return TempFile(fd, std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), placed_(other.placed_) {
  other.fd_ = -1;
  other.placed_ = true;  // the moved-from object no longer owns the name
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(path_.c_str());
}

utils::Status TempFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path_, errno);
    }
    if (n == 0) return sysFail("write", path_, EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

utils::Status TempFile::TakeOwnerAndMode(const struct stat& like) {
  struct stat own {};
  if (::fstat(fd_, &own) != 0) return sysFail("stat", path_, errno);
  // Owner first: a change of owner clears set-id bits, which the mode restores.
  if ((own.st_uid != like.st_uid || own.st_gid != like.st_gid) && ::fchown(fd_, like.st_uid, like.st_gid) != 0) {
    return sysFail("chown", path_, errno);
  }
  return SetMode(like.st_mode & 07777);
}

utils::Status TempFile::SetMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return sysFail("chmod", path_, errno);
  return {};
}

utils::Status TempFile::Finish() {
  if (::fsync(fd_) != 0) return sysFail("fsync", path_, errno);
  int fd = fd_;
  fd_ = -1;
  // A failed close can report a late write error; it counts as a failure.
  if (::close(fd) != 0) return sysFail("close", path_, errno);
  return {};
}

utils::Status TempFile::RenameOver(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return sysFail("rename", path_ + " " + target, errno);
  placed_ = true;
  return {};
}

utils::Result<std::string> TempFile::MoveToNewName(const std::string& name) {
  int lastErr = EEXIST;
  std::string candidate;
  for (int suffix = 0; suffix <= maxNameSuffix; ++suffix) {
    candidate = suffix == 0 ? name : name + "." + std::to_string(suffix);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      placed_ = true;
      return candidate;
    }
    lastErr = errno;
    if (lastErr == EEXIST) continue;
    if (lastErr != EINVAL && lastErr != ENOSYS) break;
    // A file system without RENAME_NOREPLACE: link() never replaces either.
    if (::link(path_.c_str(), candidate.c_str()) == 0) {
      ::unlink(path_.c_str());
      placed_ = true;
      return candidate;
    }
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return utils::Fail(utils::SysErrorText("rename", path_ + " " + candidate, lastErr));
}

}  // namespace kelvora::tlp

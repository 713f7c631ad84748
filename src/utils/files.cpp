// File system calls: reading, status, links, directories and crash-safe
// writing.
#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "utils/text.h"

namespace kelvora::utils {
namespace {

// Distinct names MoveToNewName tries before giving up.
constexpr int maxNameSuffix = 1000;
// The kernel's own limit on a chain of symbolic links.
constexpr int maxLinkHops = 40;

std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err) {
  return Fail(SysErrorText(op, path, err));
}

// The one way files are opened for reading. Without O_NONBLOCK, opening a
// FIFO would wait for a writer; the descriptor is put back to blocking once
// it is known to be a regular file.
Result<Fd> openForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return sysFail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return sysFail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysFail("fcntl", path, errno);
  return fd;
}

Result<std::vector<std::string>> readLines(const std::string& path, std::size_t limit) {
  auto fd = openForReading(path);
  if (!fd) return std::unexpected(fd.error());

  // Lines are cut in a fixed window of MaxLineBytes: a line that does not
  // end inside a full window is too long. `scanned` remembers how far the
  // pending partial line has been searched, so every byte is looked at once.
  std::unique_ptr<char[]> buf(new char[MaxLineBytes]);
  std::size_t start = 0, end = 0, scanned = 0, total = 0;
  std::vector<std::string> lines;
  auto emit = [&](std::size_t from, std::size_t to) {
    if (to > from && buf[to - 1] == '\r') --to;
    lines.emplace_back(buf.get() + from, to - from);
  };
  for (;;) {
    while (scanned < end) {
      const void* nl = std::memchr(buf.get() + scanned, '\n', end - scanned);
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      const std::size_t at = static_cast<const char*>(nl) - buf.get();
      emit(start, at);
      start = scanned = at + 1;
    }
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == MaxLineBytes) return Fail("read " + path + ": line too long");
    ssize_t n = ::read(fd->Get(), buf.get() + end, MaxLineBytes - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    end += static_cast<std::size_t>(n);
    total += static_cast<std::size_t>(n);
    if (total > limit) return Fail("read " + path + ": file is larger than " + SizeText(limit));
  }
  if (end > start) emit(start, end);
  return lines;
}

FileInfo toFileInfo(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{st.st_mode,
                  st.st_uid,
                  st.st_gid,
                  std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
                  st.st_dev,
                  st.st_ino,
                  st.st_size,
                  int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

// ---- reading ----

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<std::vector<std::string>> ReadFileLines(const std::string& path, std::size_t limit) {
  return readLines(path, limit);
}

Result<std::string> ReadFirstLine(const std::string& path) {
  auto lines = ReadFileLines(path);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return Fail("file is empty");
  return std::move(lines->front());
}

Result<std::string> ReadFileContent(const std::string& path, std::size_t limit) {
  auto fd = openForReading(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  bool cut = false;
  if (!ReadAll(fd->Get(), content, limit, &cut)) return sysFail("read", path, errno);
  if (cut) return Fail("read " + path + ": file is larger than " + SizeText(limit));
  return content;
}

namespace {
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}
}  // namespace

std::optional<FileIdentity> RegularFileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identityOf(st);
}

Result<IdentifiedContent> ReadRegularFileNoFollow(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysFail("fcntl", path, errno);
  IdentifiedContent read{{}, identityOf(st)};
  bool cut = false;
  if (!ReadAll(fd.Get(), read.Content, limit, &cut)) return sysFail("read", path, errno);
  if (cut) return Fail("read " + path + ": file is larger than " + SizeText(limit));
  return read;
}

Result<ContentWithInfo> ReadFileStart(const std::string& path, std::size_t limit) {
  Fd file;
  return ReadFileStart(path, limit, file);
}

Result<ContentWithInfo> ReadFileStart(const std::string& path, std::size_t limit, Fd& file) {
  auto fd = openForReading(path);
  if (!fd) return std::unexpected(fd.error());
  auto read = ReadOpenFileStart(*fd, path, limit);
  if (read) file = std::move(*fd);
  return read;
}

Result<ContentWithInfo> ReadOpenFileStart(const Fd& file, const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return sysFail("stat", path, errno);
  if (::lseek(file.Get(), 0, SEEK_SET) != 0) return sysFail("seek", path, errno);
  ContentWithInfo read{{}, toFileInfo(st)};
  if (!ReadAll(file.Get(), read.Content, limit, &read.Cut)) return sysFail("read", path, errno);
  return read;
}

bool OwnedByInvokingUser(const FileInfo& info) {
  const uid_t self = ::geteuid();
  if (info.Owner == 0 || info.Owner == self) return true;
  if (self != 0) return false;
  const char* sudoUID = ::getenv("SUDO_UID");
  if (sudoUID == nullptr || *sudoUID == '\0') return false;
  const int64_t uid = ParseInt64(sudoUID);
  return uid > 0 && static_cast<uid_t>(uid) == info.Owner;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return sysFail("remove", path, errno);
  return {};
}

Status AppendToFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  // open(2)'s bits pass through the umask.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) return sysFail("chmod", path, errno);
  if (!WriteAll(fd.Get(), data)) return sysFail("write", path, errno);
  if (!fd.Close()) return sysFail("write", path, errno);
  return {};
}

// ---- status ----

Result<std::optional<FileInfo>> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return toFileInfo(st);
  if (errno == ENOENT) return std::optional<FileInfo>();
  return sysFail("stat", path, errno);
}

// ---- names and links ----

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

Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < maxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Some file systems report no size for links; a link's text is at most
    // PATH_MAX bytes, and one byte more shows that it was not cut short.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > PATH_MAX ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;  // gone meanwhile: whatever is there now is written through the name
    if (static_cast<std::size_t>(n) == buf.size()) return sysFail("readlink", current, ENAMETOOLONG);
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) return sysFail("readlink", current, ENOENT);
    current = target.front() == '/' ? target : DirName(current) + "/" + target;
  }
  return sysFail("open", path, ELOOP);
}

// ---- directories ----

Status MakeDirs(const std::string& dir, mode_t mode) {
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

Status CheckDirWritable(const std::string& dir) {
  std::string current = dir;
  while (::faccessat(AT_FDCWD, current.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    std::string parent = DirName(current);
    if (err != ENOENT || parent == current) return sysFail("access", current, err);
    current = std::move(parent);
  }
  return {};
}

Status SyncDir(const std::string& dir, const WriteCalls& calls) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysFail("open", dir, errno);
  if (calls.Fsync(fd.Get()) != 0) return sysFail("fsync", dir, errno);
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return sysFail("open", dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // d_type is not filled in by every file system; the entry's own status is.
    struct stat st {};
    bool regular = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    entries.push_back(DirEntry{std::move(name), regular});
  }
  if (errno != 0) return sysFail("read", dir, errno);
  return entries;
}

// ---- writing ----

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view base, const WriteCalls& calls) {
  std::string name = dir + "/" + std::string(base);
  std::string path = dir + "/." + std::string(base) + ".XXXXXX";
  // mkostemp creates the name exclusively (O_EXCL), with permission bits 0600.
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return sysFail("open", name, errno);
  return TempFile(std::move(fd), std::move(path), std::move(name), calls);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      calls_(other.calls_),
      entry_(std::move(other.entry_)),
      placed_(other.placed_) {
  other.placed_ = true;  // the moved-from object no longer owns the name
}

TempFile::~TempFile() {
  fd_.Reset();
  if (!placed_) ::unlink(path_.c_str());
}

Status TempFile::WriteAll(std::string_view data) {
  if (!utils::WriteAll(fd_.Get(), data, calls_->Write)) return sysFail("write", name_, errno);
  return {};
}

Status TempFile::TakeOwnerAndMode(const FileInfo& like) {
  struct stat own {};
  if (::fstat(fd_.Get(), &own) != 0) return sysFail("stat", name_, errno);
  // Owner first: a change of owner clears set-id bits, which the mode restores.
  if ((own.st_uid != like.Owner || own.st_gid != like.Group) &&
      calls_->Fchown(fd_.Get(), like.Owner, like.Group) != 0) {
    return sysFail("chown", name_, errno);
  }
  return SetMode(like.Mode & 07777);
}

Status TempFile::SetMode(mode_t mode) {
  if (calls_->Fchmod(fd_.Get(), mode) != 0) return sysFail("chmod", name_, errno);
  return {};
}

Status TempFile::Finish() {
  if (calls_->Fsync(fd_.Get()) != 0) return sysFail("fsync", name_, errno);
  // A failed close can report a late write error; it counts as a failure.
  // The descriptor is gone either way.
  if (calls_->Close(fd_.Release()) != 0) return sysFail("close", name_, errno);
  return {};
}

Status TempFile::RenameOver(const std::string& target) {
  if (calls_->Rename(path_.c_str(), target.c_str()) != 0) return sysFail("rename", target, errno);
  placed_ = true;
  entry_.Reset();
  return {};
}

Result<std::string> TempFile::MoveToNewName(const std::string& name) {
  int lastErr = EEXIST;
  std::string candidate;
  for (int suffix = 0; suffix <= maxNameSuffix; ++suffix) {
    candidate = suffix == 0 ? name : name + "." + std::to_string(suffix);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      placed_ = true;
      entry_.Reset();
      return candidate;
    }
    lastErr = errno;
    if (lastErr == EEXIST) continue;
    if (lastErr != EINVAL && lastErr != ENOSYS) break;
    // A file system without RENAME_NOREPLACE: link() never replaces either.
    if (::link(path_.c_str(), candidate.c_str()) == 0) {
      ::unlink(path_.c_str());
      placed_ = true;
      entry_.Reset();
      return candidate;
    }
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return sysFail("rename", candidate, lastErr);
}

Result<FileReplacement> FileReplacement::Open(const std::string& target, mode_t newFileMode, const WriteCalls& calls) {
  // Only a regular file is ever replaced: a device or a FIFO at the target
  // stays what it is. Found here rather than by the rename at the end, after
  // the content has been written for nothing.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return sysFail("open", target, EISDIR);
    if (!S_ISREG(st.st_mode)) return Fail("open " + target + ": not a regular file");
  }
  auto temp = TempFile::Create(DirName(target), BaseName(target), calls);
  if (!temp) return std::unexpected(temp.error());
  return FileReplacement(std::move(*temp), target, newFileMode, calls);
}

Status FileReplacement::Commit() {
  auto previous = StatFile(target_);
  if (!previous) return std::unexpected(previous.error());
  if (*previous) {
    if (auto ok = temp_.TakeOwnerAndMode(**previous); !ok) return ok;
  } else {
    if (auto ok = temp_.SetMode(newFileMode_); !ok) return ok;
  }
  if (auto ok = temp_.Finish(); !ok) return ok;
  if (auto ok = temp_.RenameOver(target_); !ok) return ok;
  // The content is on disk already; a directory that cannot be flushed only
  // leaves the rename to the file system's own schedule, and the previous file
  // is gone either way, so reporting a failure here would mislead.
  (void)SyncDir(DirName(target_), *calls_);
  return {};
}

Result<std::string> WriteNewFile(const std::string& name, std::string_view content, mode_t mode,
                                 const WriteCalls& calls) {
  auto temp = TempFile::Create(DirName(name), BaseName(name), calls);
  if (!temp) return std::unexpected(temp.error());
  if (auto ok = temp->WriteAll(content); !ok) return std::unexpected(ok.error());
  if (auto ok = temp->SetMode(mode); !ok) return std::unexpected(ok.error());
  if (auto ok = temp->Finish(); !ok) return std::unexpected(ok.error());
  auto placed = temp->MoveToNewName(name);
  if (!placed) return placed;
  // The content is on disk already; a directory that cannot be flushed only
  // leaves the new name to the file system's own schedule.
  (void)SyncDir(DirName(*placed), calls);
  return placed;
}

Status ReplaceFile(const std::string& name, std::string_view content, mode_t mode, const WriteCalls& calls) {
  auto temp = TempFile::Create(DirName(name), BaseName(name), calls);
  if (!temp) return std::unexpected(temp.error());
  if (auto ok = temp->WriteAll(content); !ok) return ok;
  if (auto ok = temp->SetMode(mode); !ok) return ok;
  if (auto ok = temp->Finish(); !ok) return ok;
  if (auto ok = temp->RenameOver(name); !ok) return ok;
  (void)SyncDir(DirName(name), calls);
  return {};
}

}  // namespace kelvora::utils

// The file system as the system uses it: reading files whole or by lines, a
// file's status, names and links, directories, temporary files, and the
// crash-safe writing of a file. Platform code: the system's files are opened,
// examined and written here (programs are looked up on PATH by process), and
// the callers keep their policy (which paths, which modes, what a failure
// means to them).
//
// None of these keeps state, logs or prints. A failure is returned with the
// platform's own text of the step that failed, "op path: description" ("open
// /etc/os-release: no such file or directory"), and no context phrase.
//
// Reading: only regular files are read (a FIFO or a device is refused without
// waiting on it: "open PATH: not a regular file"), and only up to a limit
// ("read PATH: file is larger than 1 MiB").
//
// Crash-safe writing: the new content goes to a temporary file of a unique
// name in the target's directory (created exclusively), is flushed to disk and
// closed, and only then takes its place with one rename, after which the
// directory is flushed too. The previous file is either left whole or replaced
// whole, and a failure at any step removes the temporary file; so does an
// abrupt end of the program (cleanup.h). Errors name the file being written,
// never the temporary one ("write /etc/tlp.conf: no space left on device").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/cleanup.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace kelvora::utils {

// ---- reading ----

// Longest line ReadFileLines accepts, its line end included.
inline constexpr std::size_t MaxLineBytes = 65536;
// The size a file may have unless its reader allows more.
inline constexpr std::size_t MaxReadBytes = 1u << 20;

// False only when the path does not exist (a dangling link counts as missing);
// any other failure to query it counts as existing.
bool FileExists(const std::string& path);
// The file's lines without "\n" (and one "\r" before it); "read PATH: line too
// long" for a line longer than MaxLineBytes.
Result<std::vector<std::string>> ReadFileLines(const std::string& path, std::size_t limit = MaxReadBytes);
// The first line as ReadFileLines gives it; "file is empty" when there is none.
Result<std::string> ReadFirstLine(const std::string& path);
// The whole content of the file.
Result<std::string> ReadFileContent(const std::string& path, std::size_t limit = MaxReadBytes);

// Which file a path named when it was looked at: its device and inode, and
// the inode's change time, since a number freed by a removal may be given to
// the next file made.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Changed = 0;  // nanoseconds
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file `path` names itself (a link is not
// followed); nothing for anything else.
std::optional<FileIdentity> RegularFileIdentity(const std::string& path);
// The content of the regular file `path` names itself, opened once without
// following a link, together with the identity of what was read: "open PATH:
// too many levels of symbolic links" for a link, "open PATH: not a regular
// file" for anything else.
struct IdentifiedContent {
  std::string Content;
  FileIdentity Identity;
};
Result<IdentifiedContent> ReadRegularFileNoFollow(const std::string& path, std::size_t limit = MaxReadBytes);

// ---- status ----

struct FileInfo {
  mode_t Mode = 0;  // file type and permission bits, as stat(2) gives them
  uid_t Owner = 0;
  gid_t Group = 0;
  std::chrono::system_clock::time_point Modified;
  // Which file it is and when it last changed, for telling whether a file
  // is still the one seen before.
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t Changed = 0;  // the inode's change time, nanoseconds
};

// The start of the regular file `path` names (links followed), at most
// `limit` bytes, and the status of that same open file: what is checked is
// what is read, whatever the name points to meanwhile. `Cut` tells whether
// the file holds more.
struct ContentWithInfo {
  std::string Content;
  FileInfo Info;
  bool Cut = false;
};
Result<ContentWithInfo> ReadFileStart(const std::string& path, std::size_t limit);
// The same, keeping the file open in `file`: it can then be read again as it
// is by then (ReadOpenFileStart), without opening a name anew.
Result<ContentWithInfo> ReadFileStart(const std::string& path, std::size_t limit, Fd& file);
// The start of the open regular file `file` (`path` names it in errors),
// read again from its first byte, and its status now.
Result<ContentWithInfo> ReadOpenFileStart(const Fd& file, const std::string& path, std::size_t limit);
// Whether the file belongs to root, to the effective user, or to the user
// that sudo runs the program for (SUDO_UID, when the effective user is root).
bool OwnedByInvokingUser(const FileInfo& info);
// The file that `path` names, links followed; nothing when there is no such
// file (ENOENT), "stat PATH: description" for any other failure.
Result<std::optional<FileInfo>> StatFile(const std::string& path);

// ---- names and links ----

// The directory part of `path` ("." when it has none, "/" for a file in /).
std::string DirName(const std::string& path);
// The last component of `path`.
std::string BaseName(const std::string& path);
// The file that writing through `path` reaches: `path` itself, or, when it is
// a symbolic link, what the chain of links ends at (which need not exist).
// More links in a row than the kernel follows: "open PATH: too many levels of
// symbolic links".
Result<std::string> ResolveLinks(const std::string& path);

// ---- system calls of writing ----

// The system calls of writing a file, each one replaceable so that a test can
// make any step fail and see what is left. The program uses SystemWriteCalls.
struct WriteCalls {
  ssize_t (*Write)(int fd, const void* data, std::size_t size) = ::write;
  int (*Fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
  int (*Fchmod)(int fd, mode_t mode) = ::fchmod;
  // The file's flush and the directory's.
  int (*Fsync)(int fd) = ::fsync;
  int (*Close)(int fd) = ::close;
  int (*Rename)(const char* from, const char* to) = ::rename;
};
inline constexpr WriteCalls SystemWriteCalls{};

// ---- directories ----

// Makes `dir` and every missing parent with exactly the permission bits
// `mode` (whatever the umask); an existing directory is no failure.
Status MakeDirs(const std::string& dir, mode_t mode);
// Whether this process may create and replace files in `dir`: write and
// search permission for its effective ids, on `dir` or, when that does not
// exist yet, on the nearest existing directory above it (where it would be
// made). "access DIR: permission denied", "access DIR: read-only file
// system", ...
Status CheckDirWritable(const std::string& dir);
// Flushes a directory's entries to disk. Some file systems refuse this for
// directories; the data itself has been flushed by then, so the result is
// only a hint and callers may ignore it.
Status SyncDir(const std::string& dir, const WriteCalls& calls = SystemWriteCalls);
// One entry of a directory. `Regular` tells a regular file itself, not a link
// to one.
struct DirEntry {
  std::string Name;
  bool Regular = false;
};
// The entries of `dir` without "." and "..", in no defined order; "open DIR:
// description" when it cannot be listed.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// ---- writing ----

// Removes the file at `path` (not a directory): "remove PATH: description".
Status RemoveFile(const std::string& path);

// Adds `data` at the end of the regular file `path` in one write opened with
// O_APPEND, so that writers at once never mix their lines; a file that is
// missing is made. The file is given exactly the permission bits `mode`. A
// link at `path` is refused ("open PATH: too many levels of symbolic links"),
// as is anything but a regular file.
Status AppendToFile(const std::string& path, std::string_view data, mode_t mode);

// A temporary file "<dir>/.<base>.XXXXXX", created exclusively with
// permission bits 0600 and removed on destruction unless it has been moved
// into place. The steps of the crash-safe writing, one call each; errors name
// "<dir>/<base>", the file the temporary one stands for.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view base,
                                 const WriteCalls& calls = SystemWriteCalls);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }

  Status WriteAll(std::string_view data);
  // Gives the file the owner, group and permission bits of `like`.
  Status TakeOwnerAndMode(const FileInfo& like);
  Status SetMode(mode_t mode);
  // Flushes the content to disk and closes the file.
  Status Finish();
  // After Finish: replaces `target` with this file.
  Status RenameOver(const std::string& target);
  // After Finish: gives this file the first free name of `name`, `name`.1,
  // `name`.2, ..., never replacing an existing entry, and returns it.
  Result<std::string> MoveToNewName(const std::string& name);

 private:
  TempFile(Fd fd, std::string path, std::string name, const WriteCalls& calls)
      : fd_(std::move(fd)), path_(std::move(path)), name_(std::move(name)), calls_(&calls), entry_(path_) {}

  Fd fd_;
  std::string path_;
  std::string name_;  // the file the errors name
  const WriteCalls* calls_;
  TemporaryFileEntry entry_;
  bool placed_ = false;
};

// The crash-safe replacement of the file `target` (not followed if it is a
// link: resolve it first to replace what it points to), in the three steps a
// caller tells apart: Open, Write, Commit. Until Commit succeeds, `target` is
// untouched; dropping the object before then removes the temporary file.
class FileReplacement {
 public:
  // Creates the temporary file beside `target`. A file that did not exist
  // before gets `newFileMode`; one that did keeps its owner and permission
  // bits. A directory at `target`: "open TARGET: is a directory"; anything
  // else but a regular file: "open TARGET: not a regular file".
  static Result<FileReplacement> Open(const std::string& target, mode_t newFileMode,
                                      const WriteCalls& calls = SystemWriteCalls);

  Status Write(std::string_view data) { return temp_.WriteAll(data); }
  // Gives the new file its owner and mode, flushes and closes it, renames it
  // over `target` and flushes the directory (a failure of that last flush is
  // not reported: the rename has happened by then).
  Status Commit();

 private:
  FileReplacement(TempFile temp, std::string target, mode_t newFileMode, const WriteCalls& calls)
      : temp_(std::move(temp)), target_(std::move(target)), newFileMode_(newFileMode), calls_(&calls) {}

  TempFile temp_;
  std::string target_;
  mode_t newFileMode_;
  const WriteCalls* calls_;
};

// Writes `content` crash-safely as a new file with permission bits `mode` at
// the first free name of `name`, `name`.1, `name`.2, ... (an existing entry,
// a link included, is never replaced), and returns the name used.
Result<std::string> WriteNewFile(const std::string& name, std::string_view content, mode_t mode,
                                 const WriteCalls& calls = SystemWriteCalls);

// Writes `content` crash-safely in place of whatever `name` names (a link is
// replaced, not followed), as a file with permission bits `mode`.
Status ReplaceFile(const std::string& name, std::string_view content, mode_t mode,
                   const WriteCalls& calls = SystemWriteCalls);

}  // namespace kelvora::utils

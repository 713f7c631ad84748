// Careful file replacement for the TLP configuration file and its backups.
//
// A new content is written to a temporary file of a unique name in the same
// directory (created exclusively), flushed to disk, and only then moved into
// place with one rename, so the previous file is either left whole or replaced
// whole; a failure at any step removes the temporary file. Errors carry the
// platform's text of the step that failed ("write /etc/.tlp.conf.Ab12Cd: no
// space left on device").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kelvora::tlp {

// The directory part of `path` ("." when it has none, "/" for a file in /).
std::string DirName(const std::string& path);
// The last component of `path`.
std::string BaseName(const std::string& path);

// The file that writing through `path` reaches: `path` itself, or, when it is
// a symbolic link, what the chain of links ends at (which need not exist).
utils::Result<std::string> ResolveLinks(const std::string& path);

// Makes `dir` and every missing parent with permission bits `mode`; an
// existing directory is no failure.
utils::Status MakeDirs(const std::string& dir, mode_t mode);

// The whole content of the file at `path`.
utils::Result<std::string> ReadFileContent(const std::string& path);

// Flushes a directory's entries to disk. Some file systems refuse this for
// directories; the data itself has been flushed by then, so the result is
// only a hint and callers may ignore it.
utils::Status SyncDir(const std::string& dir);

// A temporary file "<dir>/.<base>.XXXXXX", removed on destruction unless it
// has been moved into place.
class TempFile {
 public:
  static utils::Result<TempFile> Create(const std::string& dir, std::string_view base);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }

  utils::Status WriteAll(std::string_view data);
  // Gives the file the owner and permission bits of `like`.
  utils::Status TakeOwnerAndMode(const struct stat& like);
  utils::Status SetMode(mode_t mode);
  // Flushes the content to disk and closes the file.
  utils::Status Finish();
  // After Finish: replaces `target` with this file.
  utils::Status RenameOver(const std::string& target);
  // After Finish: gives this file the first free name of `name`, `name`.1,
  // `name`.2, ..., never replacing an existing entry, and returns it.
  utils::Result<std::string> MoveToNewName(const std::string& name);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  bool placed_ = false;
};

}  // namespace kelvora::tlp

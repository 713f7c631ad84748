// Small RAII helpers shared by the tests: a scratch directory tree removed at
// the end, descriptors that hold scripted input or collect output, a scoped
// environment variable, and stand-in commands written as shell scripts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/fd.h"

namespace kelvora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Root() const { return root_; }
  // Root() + "/" + rel.
  std::string Path(std::string_view rel) const;
  // Writes a file below the root, making its parent directories.
  std::string WriteFile(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  std::string MakeDir(std::string_view rel) const;

 private:
  std::string root_;
};

// Both throw (a std::exception) when the file cannot be read or written.
std::string ReadWholeFile(const std::string& path);
// The file's content, or "" when it cannot be read (a record not yet begun).
std::string ReadFileOrEmpty(const std::string& path);
// Replaces the file's content (creating it and its parent directories) and
// gives it `mode`.
void WriteWholeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// Everything in the file behind `fd` from its first byte, read without moving
// the descriptor's offset: a child that still writes through a copy of it
// goes on where it was.
std::string ReadFromStart(int fd);

// A descriptor positioned at the start of `content`, as standard input would
// be; closed on destruction.
class ScriptedInput {
 public:
  explicit ScriptedInput(std::string_view content);
  int Fd() const { return fd_.Get(); }

 private:
  utils::Fd fd_;
};

// A descriptor that collects everything written to it.
class CapturedOutput {
 public:
  CapturedOutput();
  int Fd() const { return fd_.Get(); }
  std::string Text() const { return ReadFromStart(fd_.Get()); }

 private:
  utils::Fd fd_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes an executable "#!/bin/sh" script `name` into `dir` with `body` as
// its commands, and returns its path.
std::string WriteStandInCommand(const std::string& dir, std::string_view name, std::string_view body);

// The commands of a stand-in `tlp-stat -c` that lists the settings TLP uses
// below `root` the way TLP's reader prints them: those of its defaults
// (/usr/share/tlp/defaults.conf, when there is one) that the TLP file does not
// set, "defaults.conf L0012: NAME=\"VALUE\"", then those of the TLP file
// (/etc/tlp.conf, else /etc/default/tlp), "/etc/tlp.conf L0004:
// NAME=\"VALUE\"", the path without `root`. Drop-ins are not read.
std::string TLPStatConfiguredSettings(const std::string& root = "");

}  // namespace kelvora::testing

// Small RAII helpers shared by the tests: a scratch directory tree removed at
// the end, descriptors that hold scripted input or collect output, a scoped
// environment variable, and stand-in commands written as shell scripts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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

std::string ReadWholeFile(const std::string& path);

// A descriptor positioned at the start of `content`, as standard input would
// be; closed on destruction.
class ScriptedInput {
 public:
  explicit ScriptedInput(std::string_view content);
  ~ScriptedInput();
  ScriptedInput(const ScriptedInput&) = delete;
  ScriptedInput& operator=(const ScriptedInput&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A descriptor that collects everything written to it.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  int Fd() const { return fd_; }
  std::string Text() const;

 private:
  int fd_;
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

}  // namespace kelvora::testing

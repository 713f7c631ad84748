// File, text and command helpers shared by the inspection, rule and TLP code.
// None of them keeps state, logs or prints. Failures that the callers need are
// returned as errors carrying the platform's own text, with no context phrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kelvora::utils {

// Longest line ReadFileLines accepts, its line end included.
inline constexpr std::size_t MaxLineBytes = 65536;

// False only when the path does not exist (a dangling link counts as missing);
// any other failure to query it counts as existing.
bool FileExists(const std::string& path);
// The file's lines without "\n" (and one "\r" before it).
Result<std::vector<std::string>> ReadFileLines(const std::string& path);
// The first line as ReadFileLines gives it; "file is empty" when there is none.
Result<std::string> ReadFirstLine(const std::string& path);

struct KeyValue {
  std::string Key;
  std::string Value;
  bool Ok = false;
};
// KEY=VALUE split at the first "=", both sides trimmed, the value stripped of
// surrounding quote characters.
KeyValue ParseKeyValue(std::string_view line);

// Exactly [+-]?[0-9]+ within the signed 64-bit range; anything else is 0.
int64_t ParseInt64(std::string_view s);
int64_t ParseInt(std::string_view s);

bool IsRoot();
// Whether `cmd` names an executable file (exists, is not a directory, the
// effective user may execute it): the path itself when it holds "/",
// otherwise the first match on PATH. A first match found through a relative
// PATH entry ("", "." or any other not starting with "/") counts as no match.
bool CommandExists(std::string_view cmd);
// Runs the program directly (no shell) with standard input /dev/null and
// standard error dropped, waits for it and returns its trimmed standard output.
// The child starts with every signal at its default action, nothing blocked,
// and no descriptor besides 0, 1 and 2. Errors:
//   exec: "NAME": executable file not found in $PATH   (no match, as CommandExists)
//   fork/exec PATH: <errno text>                       (the program cannot start)
//   exit status N | signal: NAME (e.g. "signal: killed")
Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args);

bool Contains(const std::vector<std::string>& slice, std::string_view item);

}  // namespace kelvora::utils

// Other programs as the system runs them: found on PATH, started directly (no
// shell) with a clean signal state, their standard output captured, waited
// for. Platform code: every spawn and wait of the system is made here. Also the
// one question about the running process's own privileges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kelvora::utils {

// Whether the process runs with the effective user ID of root.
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

}  // namespace kelvora::utils

// Other programs as the system runs them: found on PATH, started directly (no
// shell) with a clean signal state, their output captured within bounds,
// waited for within an optional time limit. Platform code: every spawn and
// wait of the system is made here. Also the one question about the running
// process's own privileges.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/time_limit.h"

namespace kelvora::utils {

// Whether the process runs with the effective user ID of root.
bool IsRoot();

// Whether `cmd` names an executable file (exists, is not a directory, the
// effective user may execute it): the path itself when it holds "/",
// otherwise the first match on PATH. A first match found through a relative
// PATH entry ("", "." or any other not starting with "/") counts as no match.
bool CommandExists(std::string_view cmd);

// Most of a program's standard output that is kept; the rest is read and
// dropped, so the program never blocks on a full pipe.
inline constexpr std::size_t MaxCommandOutputBytes = 1u << 20;
// How much of the end of a program's standard error is kept.
inline constexpr std::size_t ErrorOutputTailBytes = 4096;
// After the time limit: SIGTERM to the program's process group, then, when
// it has not ended within this grace, SIGKILL.
inline constinit TimeLimit TimeLimitGrace{"termination-grace", std::chrono::seconds(1)};
// Once the program itself has ended, how long its output is still read while
// something it left behind keeps the output open.
inline constinit TimeLimit OutputDrainTime{"output-drain", std::chrono::milliseconds(200)};

struct CommandOptions {
  // Zero: no limit. Otherwise the run fails with "timed out after 10s" (the
  // limit in whole seconds, or "timed out after 250ms" when it is not a whole
  // number of seconds) once the limit has passed, after the program and
  // everything in its process group has been sent SIGTERM (and SIGKILL
  // TimeLimitGrace later if it is still there).
  std::chrono::milliseconds TimeLimit{0};
  // Called about every StatusLine::TickInterval while the program runs: a
  // status line's tick.
  std::function<void()> Waiting;
};

struct CommandResult {
  // The trimmed standard output, or the error (texts as RunCommand's, and the
  // time limit's).
  Result<std::string> Output;
  // The last ErrorOutputTailBytes of standard error, untrimmed, also when the
  // run failed: the program's own account of what went wrong.
  std::string ErrorOutput;
  // The trimmed standard output of a program that ended with a status other
  // than 0: some programs (systemctl is-active) tell their answer that way.
  std::string FailedOutput;
  // Whether standard output went past MaxCommandOutputBytes and was cut.
  bool OutputCut = false;
};

// Runs the program directly (no shell), waits for it and returns its trimmed
// standard output, cut at MaxCommandOutputBytes.
//
// The child starts with every signal at its default action, nothing blocked,
// standard input /dev/null, standard output and standard error pipes to this
// process, no descriptor besides 0, 1 and 2, and this process's environment
// without the variables an API key comes in (KeyVariableNames, secrets.h). It leads a process group of
// its own, so that a time limit or a second interrupt ends whatever it has
// started as well, and it is known to the interrupt watcher while it runs
// (cleanup.h): a SIGINT that reaches this program is passed on to it, as a
// Ctrl-C would reach it on a shared terminal.
//
// The wait ends when the program has ended and its output is closed, or,
// when something it left behind keeps the output open, when that has left
// the process group or OutputDrainTime has passed: a daemon started by the
// program never holds the run up. What is left behind is not ended.
//
// Errors:
//   exec: "NAME": executable file not found in $PATH   (no match, as CommandExists)
//   fork/exec PATH: <errno text>                       (the program cannot start)
//   exit status N | signal: NAME (e.g. "signal: killed")
//   timed out after 10s                                (options.TimeLimit)
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, const CommandOptions& options);

// The same without a time limit and with standard error dropped.
Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace kelvora::utils

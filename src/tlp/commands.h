// How the TLP manager runs outside programs (TLP, systemctl, the package
// managers): the time limit of each kind of call, and the error of a failed
// call with the program's own last words on standard error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/process.h"
#include "utils/time_limit.h"

namespace kelvora::tlp {

// The probes (`tlp --version`, `systemctl is-active ...` and `is-enabled`,
// `tlp-stat -c`, the other power managers' services): a probe that takes
// longer counts as failed.
inline constinit utils::TimeLimit ProbeTimeLimit{"probe", std::chrono::seconds(10)};
// `tlp start` applies every setting to the hardware, which takes a few
// seconds on a slow machine and never minutes.
inline constinit utils::TimeLimit ReloadTimeLimit{"tlp-start", std::chrono::seconds(120)};
// Package installation may take minutes and has no limit; a second interrupt
// ends it.
inline constexpr std::chrono::seconds NoTimeLimit{0};

// Runs `words` (program name first) within `limit`. With a `waiting` text, a
// status line on a terminal's standard output says what the run waits for
// once the program takes a moment.
utils::CommandResult RunWords(const std::vector<std::string>& words, std::chrono::milliseconds limit,
                              const std::string& waiting = "");

// What a program said on standard error, fit to be shown: trimmed, begun at a
// whole line (and character) when its start was cut off.
std::string ProgramMessage(const utils::CommandResult& result);

// The error of a failed call: the run's own ("exit status 100"), followed,
// when the program said something on standard error, by ": " and that.
utils::Error FailureWithMessage(const utils::CommandResult& result);

}  // namespace kelvora::tlp

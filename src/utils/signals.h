// The interrupt watcher. SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked in
// every thread of the process and taken by one background thread:
//   - the first SIGINT or SIGTERM cancels the run context with that signal
//     before anything is written;
//   - while the main flow waits at a prompt (WaitingAtPrompt) or computes
//     with nothing under way that must be finished (InterruptibleWork,
//     cleanup.h), it then prints the caller's message, has the caller say how
//     the run ended, and ends the program at once as a second one does; an
//     answer typed after the interrupt is never acted on;
//   - otherwise it prints the caller's message, followed by QuitAgainLine
//     when the main flow is waiting for an outside program; the run goes on
//     to the end of its step. The signal is passed on to the outside program
//     running then, which leads a process group of its own and so no longer
//     shares the terminal's Ctrl-C;
//   - a second SIGINT or SIGTERM ends the program at once: the outside
//     programs get SIGTERM, the temporary files are removed, the terminal's
//     settings are put back (cleanup.h), and the exit status is 128 plus the
//     signal's number (130 for SIGINT, 143 for SIGTERM);
//   - SIGHUP or SIGQUIT, at any time, does the same undoing (the outside
//     programs get that signal, as the terminal would have sent it to them)
//     and then ends the program by that signal, as its default action would.
// SIGPIPE is ignored (IgnoreBrokenPipes): a write to a closed output fails
// with EPIPE instead of ending the program. Outside programs start with every
// signal at its default action (process.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "utils/context.h"
#include "utils/time_limit.h"

namespace kelvora::utils {

inline constexpr std::string_view QuitAgainLine = "Press Ctrl-C again to quit now.\n";

// Makes the process non-dumpable: no core file (after SIGQUIT, say) and no
// other user's debugger can read the API key out of its memory.
void ForbidCoreDumps();

// Ignores SIGPIPE for the whole process.
void IgnoreBrokenPipes();

// Blocks the watcher's signals in the calling thread; threads started
// afterwards inherit the mask. Call before any other thread exists.
void BlockInterruptSignals();

// Starts the watcher, which writes its lines to `outFd`. `ctx` must outlive
// the process's main flow. `ended` writes the run's last line for an
// interrupt that ends an interruptible computation (it is given the signal).
// When no thread can be started, the signals get their default actions back.
void StartInterruptWatcher(Context& ctx, int outFd, std::string message,
                           std::function<void(int)> ended = {});

// Waits, at most `limit`, until the watcher has written its message for the
// signal that cancelled the run, so that the run's last line comes after it:
// the context is cancelled before the message is written, and the main flow
// may reach its end meanwhile. Returns at once when no signal was taken.
void AwaitInterruptMessage(std::chrono::milliseconds limit);
// The longest the run's end waits for that message.
inline constinit TimeLimit InterruptMessageTimeLimit{"interrupt-message", std::chrono::seconds(2)};

}  // namespace kelvora::utils

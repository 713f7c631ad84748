// What the program must undo when it ends at once (a second interrupt, a
// hangup): the outside programs it is running, its temporary files, and the
// terminal echo it has turned off. Each is known here for exactly as long as
// it exists, through a small RAII entry that the code owning it holds; the
// interrupt watcher (signals.h) walks the lists. Also whether the main flow
// is waiting, at a prompt or for an outside program, so the watcher can say
// that a second interrupt quits, and whether it is computing with nothing
// under way that must be finished, so that an interrupt can end it at once.
//
// The lists are the process's own: they live as long as the process (never
// destroyed, so a late signal finds them whole) and are safe from any thread.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace kelvora::utils {

// A running outside program, known by its process group (it leads a group of
// its own) from construction to destruction.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t group);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

 private:
  pid_t group_;
};

// A temporary file that must not outlive the program: its name is removed by
// RemoveTemporaryFiles until the entry is destroyed (the file having been
// moved into place or removed by its owner).
class TemporaryFileEntry {
 public:
  TemporaryFileEntry() = default;
  explicit TemporaryFileEntry(std::string path);
  ~TemporaryFileEntry() { Reset(); }
  TemporaryFileEntry(TemporaryFileEntry&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  TemporaryFileEntry& operator=(TemporaryFileEntry&& other) noexcept;
  TemporaryFileEntry(const TemporaryFileEntry&) = delete;
  TemporaryFileEntry& operator=(const TemporaryFileEntry&) = delete;
  // Forgets the name now.
  void Reset();

 private:
  std::uint64_t id_ = 0;
};

// Terminal settings to put back on `fd` should the program end while the
// entry lives (echo turned off for a secret answer).
class TerminalRestore {
 public:
  TerminalRestore(int fd, const termios& saved);
  ~TerminalRestore();
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

 private:
  std::uint64_t id_;
};

// True while an outside program runs.
bool MainFlowWaiting();

// Marks the main flow, for its lifetime, as computing with nothing under way
// that must be finished or undone first (reading TLP's files, checking a
// reply, making the review's blocks): an interrupt then ends the program at
// once instead of after the computation (signals.h). Marks may nest.
class InterruptibleWork {
 public:
  InterruptibleWork();
  ~InterruptibleWork();
  InterruptibleWork(const InterruptibleWork&) = delete;
  InterruptibleWork& operator=(const InterruptibleWork&) = delete;
};

// What `compute()` returns, computed inside an InterruptibleWork.
template <typename Compute>
auto Interruptibly(Compute&& compute) {
  InterruptibleWork work;
  return compute();
}

// Marks the main flow, from a prompt's printing until its answer has been
// read, as waiting at that prompt: an interrupt then ends the program at once,
// as during an InterruptibleWork. Leave ends the mark unless an interrupt has
// come that the watcher has not taken yet; then the main flow never leaves
// the prompt: the answer is not acted on, and the watcher ends the program.
class WaitingAtPrompt {
 public:
  WaitingAtPrompt();
  ~WaitingAtPrompt() { Leave(); }
  WaitingAtPrompt(const WaitingAtPrompt&) = delete;
  WaitingAtPrompt& operator=(const WaitingAtPrompt&) = delete;
  void Leave();

 private:
  bool held_ = true;
};

// For the interrupt watcher, from its start: an interrupt found pending is
// then certain to be taken by it.
void MarkInterruptWatcherRunning(bool running);

// For the watcher: while the returned lock lives, no InterruptibleWork begins
// or ends, so the main flow cannot leave its computation for a step that
// changes something. With it held, MainFlowInterruptible tells whether the
// main flow is inside one.
std::unique_lock<std::mutex> HoldInterruptibleWork();
bool MainFlowInterruptible();

// Whether the screen's last line is still open: a prompt whose answer never
// came (input ended) leaves the cursor after it. Whatever writes a line of its
// own next (a log line) takes it and starts with a line break.
void MarkScreenLineOpen(bool open);
bool TakeScreenLineOpen();

// The descriptor a status line is drawn on now (-1: none), and its erasure:
// an interrupt's message starts on a clean line.
void MarkStatusLineShown(int fd);
void EraseStatusLine();

// Sends `sig` to the process group of every running outside program.
void SignalRunningPrograms(int sig);
// Removes every registered temporary file.
void RemoveTemporaryFiles();
// Puts back every registered terminal's settings.
void RestoreTerminals();

}  // namespace kelvora::utils

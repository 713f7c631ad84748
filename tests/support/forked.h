// The children of a test process. Child owns one: it can be signalled and
// waited for with a time limit, and destruction kills (SIGKILL) and reaps it.
// Forked runs work in a forked child that reports back through a pipe: the
// child runs a function that is given the pipe's write end and leaves with
// _exit and what the function returns, so nothing of the parent's (exit
// handlers, GoogleTest's state, buffered output) runs twice; the parent reads
// the report up to the child's closing of its end, and reaps the child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "utils/error.h"
#include "utils/fd.h"

namespace kelvora::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How a child ended, with what it cost (its waited-for children included).
struct Exit {
  bool exited = false;   // ended by exit(), else by a signal
  int code = -1;         // exit status, or the signal number
  struct rusage usage{};
  Clock::time_point at;  // when the end was seen

  bool Success() const { return exited && code == 0; }
  double CPUMillis() const;
  long PeakRSSKiB() const { return usage.ru_maxrss; }
  std::string Describe() const;
};

class Child {
 public:
  Child() = default;
  // Takes charge of `pid`, a child of this process, through a pidfd for it;
  // when none can be had, the child is killed and reaped.
  static utils::Result<Child> Adopt(pid_t pid);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_.Get(); }
  bool Running() const { return pid_ > 0 && !exit_; }
  void Signal(int sig) const;
  // Waits up to `timeout` (a negative one: for as long as it takes) for the
  // end; the result stays available afterwards.
  std::optional<Exit> Wait(milliseconds timeout);
  // The end, once seen, without waiting.
  std::optional<Exit> Poll() { return Wait(milliseconds(0)); }

 private:
  Child(pid_t pid, utils::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void killAndReap();
  pid_t pid_ = -1;
  utils::Fd pidfd_;
  std::optional<Exit> exit_;
};

// Runs in the child; its result is the child's exit status.
using ForkedWork = std::function<int(utils::Fd& report)>;

struct ForkedEnd {
  Exit exit;
  std::string report;  // what the child wrote to its end of the pipe
};

class Forked {
 public:
  // Forks; the child runs `work` (an exception that escapes it ends the child
  // with status 125).
  static utils::Result<Forked> Start(const ForkedWork& work);

  pid_t Pid() const { return child_.Pid(); }
  // Reads the report up to the child's closing of its end of the pipe (at the
  // latest, its end); the child may go on afterwards.
  const std::string& ReadReport();
  // Reads what is left of the report and waits for the end.
  ForkedEnd Wait();

 private:
  Forked(Child child, utils::Fd report) : child_(std::move(child)), report_(std::move(report)) {}
  Child child_;
  utils::Fd report_;
  std::string text_;
};

// Start and Wait in one.
utils::Result<ForkedEnd> RunForked(const ForkedWork& work);

// What a test's forked child reported. `skipped` holds the reason when the
// child could not set itself up (no namespaces, no way to change user).
struct ChildReport {
  bool exited = false;
  std::string skipped;
  std::string text;
};

// Runs `setup` and then `body` in a forked child; `setup` returns an empty
// text or the reason the test cannot run here. The child's report is what
// `body` returns, or the text of an exception either throws.
ChildReport RunInChild(const std::function<std::string()>& setup, const std::function<std::string()>& body);

}  // namespace kelvora::testing

// Work done in a forked child that reports back through a pipe. The child runs
// a function that is given the pipe's write end, and leaves with _exit and what
// the function returns, so nothing of the parent's (exit handlers, GoogleTest's
// state, buffered output) runs twice; the parent reads the report up to the
// child's closing of its end, and reaps the child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "utils/error.h"
#include "utils/fd.h"

namespace kelvora::testing {

// Runs in the child; its result is the child's exit status.
using ForkedWork = std::function<int(utils::Fd& report)>;

struct ForkedEnd {
  bool exited = false;  // ended by _exit, not by a signal
  int code = -1;        // exit status, or the signal number
  std::string report;   // what the child wrote to its end of the pipe

  bool Success() const { return exited && code == 0; }
};

class Forked {
 public:
  // Forks; the child runs `work` (an exception that escapes it ends the child
  // with status 125).
  static utils::Result<Forked> Start(const ForkedWork& work);
  // A child not waited for is killed and reaped.
  ~Forked();
  Forked(Forked&& other) noexcept;
  Forked& operator=(Forked&& other) noexcept;

  pid_t Pid() const { return pid_; }
  // Reads the report up to the child's closing of its end of the pipe (at the
  // latest, its end); the child may go on afterwards.
  const std::string& ReadReport();
  // Reads what is left of the report and waits for the end.
  ForkedEnd Wait();

 private:
  Forked(pid_t pid, utils::Fd report) : pid_(pid), report_(std::move(report)) {}
  void killAndReap();
  pid_t pid_ = -1;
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

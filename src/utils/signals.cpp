// Signal masks and the interrupt watcher thread.
#include "utils/signals.h"

#include <sys/prctl.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "utils/cleanup.h"
#include "utils/fd.h"

namespace kelvora::utils {
namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

int nextSignal(const sigset_t& set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Undoes what must not outlive the program; `programSignal` goes to the
// outside programs still running.
void undoForExit(int programSignal) {
  SignalRunningPrograms(programSignal);
  RemoveTemporaryFiles();
  RestoreTerminals();
}

// SIGHUP, SIGQUIT: the program ends by the signal itself, after the undoing.
[[noreturn]] void endBySignal(int sig) {
  undoForExit(sig);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

[[noreturn]] void quitNow(int sig) {
  undoForExit(SIGTERM);
  ::_exit(128 + sig);
}

void watch(Context& ctx, int outFd, const std::string& message, const std::function<void(int)>& ended) {
  const sigset_t set = watchedSignals();
  // Inherited already when the caller blocked them first; blocking again
  // keeps sigwait well-defined in any case.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int sig = nextSignal(set);
  if (sig == SIGHUP || sig == SIGQUIT) endBySignal(sig);
  {
    // Held to the end: the main flow stays inside its computation.
    auto held = HoldInterruptibleWork();
    if (MainFlowInterruptible()) {
      EraseStatusLine();
      (void)WriteAll(outFd, message);
      ctx.Cancel(sig);
      if (ended) ended(sig);
      quitNow(sig);
    }
  }
  std::string text = message;
  if (MainFlowWaiting()) text += QuitAgainLine;
  EraseStatusLine();
  (void)WriteAll(outFd, text);  // a failed write is ignored
  // The outside program running now leads a process group of its own: it
  // gets the signal the terminal or the service manager meant for the run.
  SignalRunningPrograms(sig);
  ctx.Cancel(sig);

  sig = nextSignal(set);
  if (sig == SIGHUP || sig == SIGQUIT) endBySignal(sig);
  quitNow(sig);
}

}  // namespace

void ForbidCoreDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void BlockInterruptSignals() {
  sigset_t set = watchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartInterruptWatcher(Context& ctx, int outFd, std::string message, std::function<void(int)> ended) {
  try {
    std::thread([&ctx, outFd, message = std::move(message), ended = std::move(ended)] {
      watch(ctx, outFd, message, ended);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to take the signals: let them end the program as they would
    // by default rather than be swallowed by the blocked mask.
    sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace kelvora::utils

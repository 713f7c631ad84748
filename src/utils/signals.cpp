// Signal masks and the interrupt watcher thread.
#include "utils/signals.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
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

// Takes the watched signals one at a time. A signal is taken off the
// pending set only while HoldInterruptibleWork's lock is held, so the main
// flow, looking under the same lock, finds every signal either still pending
// or already acted on (WaitingAtPrompt::Leave).
class SignalSource {
 public:
  explicit SignalSource(const sigset_t& set)
      : set_(set), fd_(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) {}

  // Waits for the next signal and takes it with the lock held; the lock is
  // handed to the caller.
  int Next(std::unique_lock<std::mutex>& held) {
    for (;;) {
      if (!fd_) {
        // Without a signalfd: sigwait, which takes the signal before the
        // lock can be held.
        int sig = 0;
        while (::sigwait(&set_, &sig) != 0) {
        }
        held = HoldInterruptibleWork();
        return sig;
      }
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;
      held = HoldInterruptibleWork();
      signalfd_siginfo info{};
      if (::read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
      held.unlock();
    }
  }

 private:
  sigset_t set_;
  Fd fd_;
};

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

// Whether the watcher took a signal, and whether its message is written.
struct MessageState {
  std::mutex mu;
  std::condition_variable written;
  bool taken = false;
  bool done = false;
};
MessageState& messageState() {
  static MessageState* state = new MessageState;  // never destroyed: the watcher may outlive main
  return *state;
}

void markMessage(bool done) {
  MessageState& m = messageState();
  std::lock_guard lock(m.mu);
  m.taken = true;
  m.done = done;
  if (done) m.written.notify_all();
}

void watch(Context& ctx, int outFd, const std::string& message, const std::function<void(int)>& ended) {
  const sigset_t set = watchedSignals();
  // Inherited already when the caller blocked them first; blocking again
  // keeps the signalfd (and sigwait) well-defined in any case.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  SignalSource signals(set);

  std::unique_lock<std::mutex> held;
  int sig = signals.Next(held);
  if (sig == SIGHUP || sig == SIGQUIT) endBySignal(sig);
  // Cancelled before anything is written: whatever the main flow reads
  // after the message has appeared is no answer.
  markMessage(false);
  ctx.Cancel(sig);
  if (MainFlowInterruptible()) {
    // At a prompt, or computing: the run ends now, the lock still held so
    // that the main flow stays where it is.
    EraseStatusLine();
    (void)WriteAll(outFd, message);
    if (ended) ended(sig);
    quitNow(sig);
  }
  held.unlock();
  std::string text = message;
  if (MainFlowWaiting()) text += QuitAgainLine;
  EraseStatusLine();
  (void)WriteAll(outFd, text);  // a failed write is ignored
  markMessage(true);
  // The outside program running now leads a process group of its own: it
  // gets the signal the terminal or the service manager meant for the run.
  SignalRunningPrograms(sig);

  sig = signals.Next(held);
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

void AwaitInterruptMessage(std::chrono::milliseconds limit) {
  MessageState& m = messageState();
  std::unique_lock lock(m.mu);
  if (!m.taken) return;
  m.written.wait_for(lock, limit, [&m] { return m.done; });
}

void StartInterruptWatcher(Context& ctx, int outFd, std::string message, std::function<void(int)> ended) {
  // Known before the thread runs: a signal pending from now on is its.
  MarkInterruptWatcherRunning(true);
  try {
    std::thread([&ctx, outFd, message = std::move(message), ended = std::move(ended)] {
      watch(ctx, outFd, message, ended);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to take the signals: let them end the program as they would
    // by default rather than be swallowed by the blocked mask.
    MarkInterruptWatcherRunning(false);
    sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace kelvora::utils

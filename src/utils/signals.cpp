// Signal masks and the interrupt watcher thread.
#include "utils/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "utils/fd.h"

namespace kelvora::utils {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void startWatcher(Context& ctx, int outFd, std::string message) {
  std::thread([&ctx, outFd, message = std::move(message)] {
    sigset_t set = interruptSignals();
    // Inherited already when the caller blocked them first; blocking again
    // keeps sigwait well-defined in any case.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    (void)WriteAll(outFd, message);  // a failed write is ignored
    ctx.Cancel();
  }).detach();
}

}  // namespace

void BlockInterruptSignals() {
  sigset_t set = interruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartInterruptWatcher(Context& ctx, int outFd, std::string message) {
  try {
    startWatcher(ctx, outFd, std::move(message));
  } catch (const std::system_error&) {
    // No thread to take the signals: let them end the program as they would
    // by default rather than be swallowed by the blocked mask.
    sigset_t set = interruptSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace kelvora::utils

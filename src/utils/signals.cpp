// Signal masks and the interrupt watcher thread.
#include "utils/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace kelvora::utils {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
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
    writeAll(outFd, message);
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

#include "utils/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvora::utils {

Context::Context() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Context::Cancel(int signal) noexcept {
  // Only the first call signals the descriptor. Nobody reads the counter, so
  // it stays readable. Every step is async-signal-safe.
  if (cancelled_.load(std::memory_order_acquire)) return;
  int none = 0;
  if (signal != 0) signal_.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (!fd_) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.Get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool Context::WaitCancelled(std::chrono::milliseconds timeout) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Cancelled()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p{fd_.Get(), POLLIN, 0};
    // Woken early by a signal (EINTR) the wait goes on for the time left.
    (void)::poll(&p, fd_ ? 1 : 0, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace kelvora::utils

#include "utils/context.h"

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

}  // namespace kelvora::utils

// Context is the run's cancellation signal. Cancel may be called from any
// thread (and is async-signal-safe); a thread blocked in poll() can include
// WakeFd() in its set to be woken the moment the context is cancelled.
#pragma once

#include <atomic>

namespace kelvora::utils {

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Becomes readable (and stays readable) once the context is cancelled.
  int WakeFd() const noexcept { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

}  // namespace kelvora::utils

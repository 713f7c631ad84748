// Context is the run's cancellation signal. Cancel may be called from any
// thread (and is async-signal-safe); a thread blocked in poll() can include
// WakeFd() in its set to be woken the moment the context is cancelled.
#pragma once

#include <atomic>
#include <chrono>

#include "utils/fd.h"

namespace kelvora::utils {

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // `signal` names the signal that cancels the run (0: none); the first
  // call's stays.
  void Cancel(int signal = 0) noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // The signal that cancelled the context; 0 when none did (or not yet).
  int Signal() const noexcept { return signal_.load(std::memory_order_acquire); }
  // Becomes readable (and stays readable) once the context is cancelled.
  int WakeFd() const noexcept { return fd_.Get(); }
  // Waits up to `timeout` for the context to be cancelled; true once it is.
  bool WaitCancelled(std::chrono::milliseconds timeout) const noexcept;

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<int> signal_{0};
  Fd fd_;
};

}  // namespace kelvora::utils

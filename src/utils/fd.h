// Fd owns one file descriptor and closes it on every way out. WriteAll and
// ReadAll are the only loops over write(2) and read(2) that the system needs:
// they go on after a short transfer or EINTR and stop at the first real error.
// Platform code: this header, files, process, console and signals are where the
// system calls live.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::utils {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and tells whether close(2) succeeded: false with errno set,
  // as for a late write error that only the close reports. The descriptor is
  // released either way.
  bool Close() {
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Writes every byte of `data` through `write` (write(2) or a stand-in for
// it); false with errno set at the first failure. A write that takes nothing
// counts as EIO, so a stuck descriptor never spins.
inline bool WriteAll(int fd, std::string_view data, ssize_t (*write)(int, const void*, std::size_t)) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
inline bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, data, ::write); }

// Appends what the descriptor gives up to end of file to `out`, at most
// `limit` bytes in all; `*cut` (when given) tells whether more was left
// unread. False with errno set at the first failure.
inline bool ReadAll(int fd, std::string& out, std::size_t limit = std::string::npos, bool* cut = nullptr) {
  if (cut != nullptr) *cut = false;
  char buf[65536];
  for (;;) {
    std::size_t room = limit - std::min(limit, out.size());
    if (room == 0) {
      // Full: one more byte tells whether anything was cut.
      char probe;
      ssize_t n;
      do n = ::read(fd, &probe, 1); while (n < 0 && errno == EINTR);
      if (n < 0) return false;
      if (cut != nullptr) *cut = n > 0;
      return true;
    }
    ssize_t n = ::read(fd, buf, std::min(room, sizeof buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kelvora::utils

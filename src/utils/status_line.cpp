#include "utils/status_line.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "utils/fd.h"

namespace kelvora::utils {
namespace {

// Back to the start of the line, and everything from there to its end gone.
constexpr std::string_view eraseLine = "\r\x1b[K";

}  // namespace

StatusLine::StatusLine(int fd, std::string text)
    : fd_(fd), terminal_(fd >= 0 && ::isatty(fd) == 1), text_(std::move(text)), start_(Clock::now()) {}

StatusLine::~StatusLine() { Clear(); }

std::string StatusLine::Render(const std::string& text, Clock::duration elapsed) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " %lld.%llds", static_cast<long long>(tenths / 10),
                static_cast<long long>(tenths % 10));
  return "\r" + text + seconds + "\x1b[K";
}

void StatusLine::Tick() {
  if (!terminal_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < FirstDraw) return;
  if (drawn_ && now - lastDraw_ < Redraw) return;
  // A failed write leaves nothing to erase that matters; the wait goes on.
  if (WriteAll(fd_, Render(text_, now - start_))) drawn_ = true;
  lastDraw_ = now;
}

void StatusLine::Clear() {
  if (!drawn_) return;
  (void)WriteAll(fd_, eraseLine);
  drawn_ = false;
}

}  // namespace kelvora::utils

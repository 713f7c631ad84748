#include "utils/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "utils/cleanup.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace kelvora::utils {
namespace {

// Back to the start of the line, and everything from there to its end gone.
constexpr std::string_view eraseLine = "\r\x1b[K";

// "\r<line>" and an erase to the end of the line. Kept inside one row short
// of the terminal's width: a line that wraps could not be erased from its
// start, and leaves its rows behind.
std::string fitted(std::string line, int columns) {
  if (columns > 1 && line.size() >= static_cast<std::size_t>(columns)) {
    line.resize(CharBoundaryAtOrBefore(line, static_cast<std::size_t>(columns) - 1));
  }
  return "\r" + line + "\x1b[K";
}

}  // namespace

StatusLine::StatusLine(int fd, std::string text, bool elapsed)
    : fd_(fd),
      terminal_(fd >= 0 && ::isatty(fd) == 1),
      text_(std::move(text)),
      elapsed_(elapsed),
      start_(Clock::now()) {}

void StatusLine::SetText(std::string text) {
  text_ = std::move(text);
  changed_ = true;
}

StatusLine::~StatusLine() { Clear(); }

std::string StatusLine::Render(const std::string& text, Clock::duration elapsed, int columns) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " %lld.%llds", static_cast<long long>(tenths / 10),
                static_cast<long long>(tenths % 10));
  return fitted(text + seconds, columns);
}

void StatusLine::Tick() {
  if (!terminal_) return;
  const Clock::time_point now = Clock::now();
  if (!changed_ && now - start_ < FirstDraw) return;
  if (!changed_ && drawn_ && now - lastDraw_ < Redraw) return;
  changed_ = false;
  struct winsize size {};
  const int columns = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  const std::string line = elapsed_ ? Render(text_, now - start_, columns) : fitted(text_, columns);
  // A failed write leaves nothing to erase that matters; the wait goes on.
  if (WriteAll(fd_, line)) {
    drawn_ = true;
    // An interrupt erases it before its own line.
    MarkStatusLineShown(fd_);
  }
  lastDraw_ = now;
}

void StatusLine::Clear() {
  if (!drawn_) return;
  MarkStatusLineShown(-1);
  (void)WriteAll(fd_, eraseLine);
  drawn_ = false;
}

}  // namespace kelvora::utils

// StatusLine tells a user at a terminal what the program is waiting for and
// for how long: one line, "<text> 3.2s", drawn once the wait has lasted a
// moment, redrawn at most four times a second, and erased by Clear (and on
// destruction) so that the next output starts on a clean line. When the
// descriptor is not a terminal it writes nothing at all, so logs and pipes see
// only the program's own output.
//
// Platform code: the terminal check lives here.
#pragma once

#include <chrono>
#include <string>

namespace kelvora::utils {

inline constexpr int StandardOutput = 1;

class StatusLine {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds FirstDraw{400};
  static constexpr std::chrono::milliseconds Redraw{250};
  // How often a wait gives its line the chance to be drawn (Tick).
  static constexpr std::chrono::milliseconds TickInterval{100};

  // The descriptor stays the caller's; -1 shows nothing. Without `elapsed`
  // the line is the text alone, which the caller keeps up to date (SetText).
  StatusLine(int fd, std::string text, bool elapsed = true);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Draws the line when it is due; cheap to call often.
  void Tick();
  // The text of the next drawing, which is due at once.
  void SetText(std::string text);
  // Erases the line if it is on the screen; a later Tick draws it again.
  void Clear();

  bool Shown() const { return drawn_; }

  // The line as drawn after `elapsed`: "\r<text> 3.2s" and an erase to the
  // end of the line, cut to fit one row of a terminal `columns` wide (0: not
  // known, not cut).
  static std::string Render(const std::string& text, Clock::duration elapsed, int columns = 0);

 private:
  int fd_;
  bool terminal_;
  std::string text_;
  bool elapsed_;
  bool changed_ = false;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
};

}  // namespace kelvora::utils

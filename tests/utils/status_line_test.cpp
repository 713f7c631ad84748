#include "utils/status_line.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace kelvora::utils {
namespace {

using std::chrono::milliseconds;

// A pseudo-terminal whose output arrives as written (no "\n" to "\r\n").
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(slave_, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  int Fd() const { return slave_; }
  // What was written since the last call.
  std::string Take() {
    std::string out;
    for (char buf[1024];;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(StatusLineTest, RendersTheTextAndTheTimeSoFar) {
  EXPECT_EQ(StatusLine::Render("Asking", milliseconds(0)), "\rAsking 0.0s\x1b[K");
  EXPECT_EQ(StatusLine::Render("Asking", milliseconds(1299)), "\rAsking 1.2s\x1b[K");
  EXPECT_EQ(StatusLine::Render("Asking", milliseconds(61050)), "\rAsking 61.0s\x1b[K");
  // One row short of the terminal's width, so it never wraps.
  EXPECT_EQ(StatusLine::Render("Asking the service", milliseconds(1200), 10), "\rAsking th\x1b[K");
  EXPECT_EQ(StatusLine::Render("Asking", milliseconds(1200), 80), "\rAsking 1.2s\x1b[K");
}

TEST(StatusLineTest, OnATerminalDrawnAfterAMomentAndErased) {
  Terminal terminal;
  ASSERT_GE(terminal.Fd(), 0);
  {
    StatusLine line(terminal.Fd(), "Asking");
    line.Tick();
    EXPECT_EQ(terminal.Take(), "");  // a quick answer shows nothing
    std::this_thread::sleep_for(StatusLine::FirstDraw + milliseconds(20));
    line.Tick();
    line.Tick();  // too soon to draw again
    std::string drawn = terminal.Take();
    EXPECT_TRUE(drawn.starts_with("\rAsking 0.")) << drawn;
    EXPECT_TRUE(drawn.ends_with("s\x1b[K")) << drawn;
    EXPECT_EQ(drawn.find('\r', 1), std::string::npos) << drawn;
    EXPECT_TRUE(line.Shown());
    line.Clear();
    EXPECT_EQ(terminal.Take(), "\r\x1b[K");
    line.Clear();  // nothing left to erase
    EXPECT_EQ(terminal.Take(), "");
    std::this_thread::sleep_for(StatusLine::Redraw);
    line.Tick();  // drawn again after a clear
    EXPECT_TRUE(terminal.Take().starts_with("\rAsking "));
  }
  EXPECT_EQ(terminal.Take(), "\r\x1b[K");  // erased when it goes
}

// A line without the seconds shows its text as the caller sets it, each new
// text drawn at once.
TEST(StatusLineTest, ATextOfItsOwnDrawnAsItChanges) {
  Terminal terminal;
  ASSERT_GE(terminal.Fd(), 0);
  StatusLine line(terminal.Fd(), "", false);
  line.SetText("59 s left, 8.0 W");
  line.Tick();
  EXPECT_EQ(terminal.Take(), "\r59 s left, 8.0 W\x1b[K");
  line.Tick();  // nothing new
  EXPECT_EQ(terminal.Take(), "");
  line.SetText("58 s left, 7.5 W");
  line.Tick();
  EXPECT_EQ(terminal.Take(), "\r58 s left, 7.5 W\x1b[K");
}

TEST(StatusLineTest, NothingOnAnythingButATerminal) {
  testing::CapturedOutput pipe;
  {
    StatusLine line(pipe.Fd(), "Asking");
    std::this_thread::sleep_for(StatusLine::FirstDraw + milliseconds(20));
    line.Tick();
    EXPECT_FALSE(line.Shown());
    line.Clear();
  }
  StatusLine none(-1, "Asking");
  none.Tick();
  EXPECT_EQ(pipe.Text(), "");
}

}  // namespace
}  // namespace kelvora::utils

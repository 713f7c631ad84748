// Console reads and terminal echo control.
#include "utils/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/fd.h"
#include "utils/text.h"

namespace kelvora::utils {
namespace {

constexpr std::size_t readChunk = 4096;

// Turns terminal echo off for its lifetime and restores the saved settings
// on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::string firstWord(std::string_view line) {
  auto words = Fields(line);
  return words.empty() ? std::string() : std::string(words.front());
}

}  // namespace

void Console::Print(std::string_view text) { (void)WriteAll(out_, text); }

bool Console::readLine(std::string& line) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    scanned = buffer_.size();
    if (ended_) break;
    char chunk[readChunk];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A failed read counts as the end of input, and what it cut short is
      // not an answer.
      ended_ = true;
      buffer_.clear();
      return false;
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Input has ended: a last line without a line break is still a line.
  if (buffer_.empty()) return false;
  line = std::move(buffer_);
  buffer_.clear();
  return true;
}

std::string Console::ReadLineAnswer() {
  std::string line;
  if (!readLine(line)) return {};
  return std::string(TrimSpace(line));
}

std::string Console::ReadWordAnswer() {
  std::string line;
  if (!readLine(line)) return {};
  return firstWord(line);
}

std::string Console::ReadSecretWord() {
  if (!InputIsTerminal()) return ReadWordAnswer();
  std::string word;
  {
    EchoOff quiet(in_);
    word = ReadWordAnswer();
  }
  // The typed line break was not echoed; the next output starts on a new
  // line all the same.
  Print("\n");
  return word;
}

bool Console::InputIsTerminal() const { return ::isatty(in_) == 1; }

std::string GetUserInput(Console& console, std::string_view prompt, std::string_view defaultValue) {
  std::string text(prompt);
  if (!defaultValue.empty()) {
    text += " [";
    text += defaultValue;
    text += "]";
  }
  text += ": ";
  console.Print(text);
  std::string answer = console.ReadLineAnswer();
  if (answer.empty()) return std::string(defaultValue);
  return answer;
}

bool GetUserConfirmation(Console& console, std::string_view prompt) {
  std::string text(prompt);
  text += " (y/N): ";
  console.Print(text);
  const std::string answer = ToLower(console.ReadWordAnswer());
  return answer == "y" || answer == "yes";
}

}  // namespace kelvora::utils

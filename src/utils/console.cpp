// Console reads and terminal echo control.
#include "utils/secrets.h"
#include "utils/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "utils/cleanup.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace kelvora::utils {
namespace {

constexpr std::size_t readChunk = 65536;

// Turns terminal echo off for its lifetime and restores the saved settings
// on every way out; until then the settings are also known to the interrupt
// watcher, should the program end at the prompt.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    restore_.emplace(fd_, saved_);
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
  std::optional<TerminalRestore> restore_;
  bool active_ = false;
};

std::string firstWord(std::string_view line) {
  auto words = Fields(line);
  return words.empty() ? std::string() : std::string(words.front());
}

}  // namespace

void Console::Print(std::string_view text) {
  if (stopped_ || text.empty()) return;
  // A text that leaves the cursor on its line is a prompt: the wait for its
  // answer begins before it is shown, so an interrupt that comes as soon as
  // it is on the screen finds the run waiting. One that came before is seen
  // here, and nothing more is asked.
  if (text.back() != '\n') {
    if (!prompted_) prompted_.emplace();
    if (stop_ != nullptr && stop_->Cancelled()) {
      prompted_.reset();
      return;
    }
  } else {
    prompted_.reset();
    // A text that ends its line closes a line a prompt left open.
    MarkScreenLineOpen(false);
  }
  std::string shown = ScreenText(WithoutSecrets(text));
  if (asciiMarks_) shown = ASCIIMarks(shown);
  (void)WriteAll(out_, shown);
}

bool Console::stopIfCancelled() {
  if (stop_ == nullptr || !stop_->Cancelled()) return false;
  stopped_ = true;
  ended_ = true;
  return true;
}

bool Console::readLine(std::string& line) {
  line.clear();
  if (ended_ || stopIfCancelled()) {
    prompted_.reset();
    return false;
  }
  const bool afterPrompt = prompted_.has_value();
  if (!afterPrompt) prompted_.emplace();
  bool read = readWaiting(line);
  // A prompt that met the end of input was never answered with a line
  // break: the next line written starts on a line of its own.
  if (afterPrompt && ended_) MarkScreenLineOpen(true);
  // Returns only when no interrupt came before the answer.
  prompted_->Leave();
  prompted_.reset();
  // An answer typed after an interrupt is no answer: the run is ending.
  if (stopIfCancelled()) {
    line.clear();
    return false;
  }
  return read;
}

bool Console::readWaiting(std::string& line) {
  char chunk[readChunk];
  bool any = false;
  for (;;) {
    const ssize_t n = readUpToLineEnd(chunk, sizeof chunk);
    if (n < 0) {
      // A failed read counts as the end of input, and what it cut short is
      // not an answer.
      ended_ = true;
      line.clear();
      return false;
    }
    if (n == 0) {
      // Input has ended: a last line without a line break is still a line.
      ended_ = true;
      return any;
    }
    any = true;
    const std::size_t got = static_cast<std::size_t>(n);
    const bool lineEnd = chunk[got - 1] == '\n';
    const std::size_t text = lineEnd ? got - 1 : got;
    line.append(chunk, std::min(text, MaxAnswerBytes - line.size()));
    if (lineEnd) return true;
  }
}

ssize_t Console::readUpToLineEnd(char* buf, std::size_t size) {
  if (source_ == Source::Unknown) {
    struct stat st {};
    if (::isatty(in_) == 1) {
      source_ = Source::Terminal;
    } else if (::fstat(in_, &st) == 0 && S_ISFIFO(st.st_mode)) {
      source_ = Source::Pipe;
    } else if (S_ISREG(st.st_mode) && ::lseek(in_, 0, SEEK_CUR) >= 0) {
      source_ = Source::File;
    } else {
      source_ = Source::Other;
    }
  }
  if (!buffer_.empty() || source_ == Source::Terminal) return readFromTerminal(buf, size);
  switch (source_) {
    case Source::Pipe: return readFromPipe(buf, size);
    case Source::File: return readFromFile(buf, size);
    default: break;
  }
  ssize_t n;
  do n = ::read(in_, buf, 1); while (n < 0 && errno == EINTR);
  return n;
}

// A terminal hands over one line per read in its usual (canonical) mode;
// whatever it gave beyond a line end is kept for the next line.
ssize_t Console::readFromTerminal(char* buf, std::size_t size) {
  if (buffer_.empty()) {
    ssize_t n;
    do n = ::read(in_, buf, size); while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    buffer_.assign(buf, static_cast<std::size_t>(n));
  }
  std::size_t take = std::min(size, buffer_.size());
  if (std::size_t nl = buffer_.find('\n'); nl < take) take = nl + 1;
  std::memcpy(buf, buffer_.data(), take);
  buffer_.erase(0, take);
  return static_cast<ssize_t>(take);
}

// tee(2) copies what the pipe holds into a private pipe without taking it;
// exactly the bytes through the line end are then read from the pipe itself.
ssize_t Console::readFromPipe(char* buf, std::size_t size) {
  if (!peekRead_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    peekRead_.Reset(fds[0]);
    peekWrite_.Reset(fds[1]);
  }
  ssize_t seen;
  // Waits for data, or for the end of input (0).
  do seen = ::tee(in_, peekWrite_.Get(), size, 0); while (seen < 0 && errno == EINTR);
  if (seen < 0 && errno == EINVAL) {
    // Not a pipe tee(2) takes: one byte at a time.
    source_ = Source::Other;
    return readUpToLineEnd(buf, size);
  }
  if (seen <= 0) return seen;
  // The private pipe is emptied whole each time; the copy shows where the
  // line ends.
  const std::size_t copied = static_cast<std::size_t>(seen);
  for (std::size_t have = 0; have < copied;) {
    ssize_t n = ::read(peekRead_.Get(), buf + have, copied - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    have += static_cast<std::size_t>(n);
  }
  std::size_t want = copied;
  if (const void* nl = std::memchr(buf, '\n', copied)) {
    want = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
  }
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(in_, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// A regular file is read ahead a chunk at a time and sought back to just
// after the line end.
ssize_t Console::readFromFile(char* buf, std::size_t size) {
  ssize_t n;
  do n = ::read(in_, buf, size); while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n));
  if (nl == nullptr) return n;
  const ssize_t line = static_cast<const char*>(nl) - buf + 1;
  if (line < n && ::lseek(in_, line - n, SEEK_CUR) < 0) {
    // Cannot go back: what was read ahead serves the next lines.
    buffer_.assign(buf + line, static_cast<std::size_t>(n - line));
    source_ = Source::Other;
  }
  return line;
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

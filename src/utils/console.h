// Console is the one reader of standard input and writer of standard output
// that every question of the system goes through. Each read consumes exactly
// one line and, unless input is a terminal, no byte more, so whatever reads
// the same input afterwards finds the rest: a pipe is looked into before it is
// read (tee(2)), a regular file is read ahead and then sought back, anything
// else is read byte by byte. A line is kept up to MaxAnswerBytes; the rest of
// it is read and dropped. A prompt is written through before the read that
// follows it waits. Tests make a Console over their own descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/cleanup.h"
#include "utils/context.h"
#include "utils/fd.h"

namespace kelvora::utils {

// The longest answer line kept; a longer one is cut there.
inline constexpr std::size_t MaxAnswerBytes = 65536;

class Console {
 public:
  // Neither descriptor is owned.
  Console(int inFd, int outFd) : in_(inFd), out_(outFd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes the whole text at once, cleaned for the terminal (ScreenText,
  // text.h); a failed write (a closed output among them) is ignored.
  void Print(std::string_view text);
  // Writes the screens' marks in ASCII from now on (ASCIIMarks, text.h).
  void UseASCIIMarks(bool ascii) { asciiMarks_ = ascii; }

  // The next line, trimmed of white space; empty once input has ended or a
  // read fails.
  std::string ReadLineAnswer();
  // The first word of the next line; empty for a blank line or ended input.
  std::string ReadWordAnswer();
  // A one-word answer read with terminal echo off when input is a terminal
  // (echo is back on every way out, an abrupt end of the program included:
  // cleanup.h), followed by a line break on the screen.
  std::string ReadSecretWord();

  // After `ctx` is cancelled (an interrupt), the console asks nothing more:
  // the answer of a read that was waiting is dropped, every later read gives
  // the end of input at once, and nothing more is printed.
  void StopWhenCancelled(const Context* ctx) { stop_ = ctx; }
  bool Stopped() const { return stopped_; }
  // True once a read has met the end of input or failed: every later answer
  // is empty at once.
  bool InputEnded() const { return ended_; }

 private:
  bool InputIsTerminal() const;
  enum class Source { Unknown, Terminal, Pipe, File, Other };

  // One raw line without its "\n", cut at MaxAnswerBytes; false once input
  // has ended or failed.
  bool readLine(std::string& line);
  bool readWaiting(std::string& line);
  bool stopIfCancelled();
  // Consumes up to `size` bytes of input, never past the first "\n": the
  // count, 0 at the end of input, -1 with errno set on failure.
  ssize_t readUpToLineEnd(char* buf, std::size_t size);
  ssize_t readFromTerminal(char* buf, std::size_t size);
  ssize_t readFromPipe(char* buf, std::size_t size);
  ssize_t readFromFile(char* buf, std::size_t size);

  int in_;
  int out_;
  Source source_ = Source::Unknown;
  // What a terminal read gave beyond the line end (in non-canonical mode).
  std::string buffer_;
  // The private pipe a pipe's content is looked at through.
  Fd peekRead_;
  Fd peekWrite_;
  bool ended_ = false;
  bool asciiMarks_ = false;
  const Context* stop_ = nullptr;
  bool stopped_ = false;
  // Held from a prompt's printing until the read of its answer.
  std::optional<WaitingAtPrompt> prompted_;
};

// Prints "prompt [default]: " (or "prompt: " without a default) and returns the
// line answer, or the default when the answer is empty.
std::string GetUserInput(Console& console, std::string_view prompt, std::string_view defaultValue);
// Prints "prompt (y/N): " and returns true for a first word of y or yes, in any
// letter case.
bool GetUserConfirmation(Console& console, std::string_view prompt);

}  // namespace kelvora::utils

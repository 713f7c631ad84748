// Console is the one reader of standard input and writer of standard output
// that every question of the system goes through. Each read consumes exactly
// one line; a prompt is written through before the read that follows it
// waits. Tests make a Console over their own descriptors.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::utils {

class Console {
 public:
  // Neither descriptor is owned.
  Console(int inFd, int outFd) : in_(inFd), out_(outFd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes the whole text at once; a failed write is ignored.
  void Print(std::string_view text);

  // The next line, trimmed of white space; empty once input has ended or a
  // read fails.
  std::string ReadLineAnswer();
  // The first word of the next line; empty for a blank line or ended input.
  std::string ReadWordAnswer();
  // A one-word answer read with terminal echo off when input is a terminal
  // (echo is back on every way out), followed by a line break on the screen.
  std::string ReadSecretWord();

  bool InputIsTerminal() const;
  // True once a read has met the end of input or failed: every later answer
  // is empty at once.
  bool InputEnded() const { return ended_; }

 private:
  // One raw line without its "\n"; false once input has ended or failed.
  bool readLine(std::string& line);

  int in_;
  int out_;
  std::string buffer_;
  bool ended_ = false;
};

// Prints "prompt [default]: " (or "prompt: " without a default) and returns the
// line answer, or the default when the answer is empty.
std::string GetUserInput(Console& console, std::string_view prompt, std::string_view defaultValue);
// Prints "prompt (y/N): " and returns true for a first word of y or yes, in any
// letter case.
bool GetUserConfirmation(Console& console, std::string_view prompt);

}  // namespace kelvora::utils

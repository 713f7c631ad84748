// Sandbox is a throwaway mount and network namespace in which the real binary
// runs against a fixture machine. It is made from a layer directory laid out
// like the parts of the machine it replaces:
//   <layer>/etc/...   laid over the machine's /etc by an overlay whose upper
//                     layer lives on a tmpfs of the namespace: every file the
//                     programs inside create, change or remove under /etc stays
//                     there and vanishes with the namespace;
//   <layer>/proc/...  each regular file bind-mounted over the same path below
//                     /proc (only the files the inventory reads);
//   <layer>/sys/      when present, bind-mounted over the whole of /sys;
//   <layer>/bin/      the only directory on PATH: stand-in commands.
// Inside, loopback is up and nothing else is reachable. The namespaces are held
// by descriptors and live as long as the Sandbox; programs join them when they
// are spawned, so the tests keep their own view of the machine.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// How a spawned program ended, with what it cost (its waited-for children
// included).
struct Exit {
  bool exited = false;   // ended by exit(), else by a signal
  int code = -1;         // exit status, or the signal number
  struct rusage usage{};
  Clock::time_point at;  // when the end was seen

  bool Success() const { return exited && code == 0; }
  double CPUMillis() const;
  long PeakRSSKiB() const { return usage.ru_maxrss; }
  std::string Describe() const;
};

// A running child process. Destruction kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_.Get(); }
  bool Running() const { return pid_ > 0 && !exit_; }
  void Signal(int sig) const;
  // Waits up to `timeout` for the end; the result stays available afterwards.
  std::optional<Exit> Wait(milliseconds timeout);
  // The end, once seen, without waiting.
  std::optional<Exit> Poll() { return Wait(milliseconds(0)); }

 private:
  void killAndReap();
  pid_t pid_ = -1;
  Fd pidfd_;
  std::optional<Exit> exit_;
};

struct SpawnOptions {
  std::vector<std::string> argv;
  // Extra environment entries; PATH, HOME and the sanitizer options are set by
  // the sandbox.
  std::vector<std::string> env;
  // -1 gives /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // Makes the child a session leader with this descriptor (a pseudo-terminal's
  // slave side) as its controlling terminal.
  int controllingTerminal = -1;
  // Puts the child in a process group of its own, so a Ctrl-C typed on the
  // terminal does not reach it.
  bool ownProcessGroup = false;
};

class Sandbox {
 public:
  // Makes the namespaces and the mounts. On failure returns nothing and sets
  // `why`; `unsupported` tells that namespaces or overlays cannot be made on this
  // machine at all (as opposed to a fault of the layer).
  static std::optional<Sandbox> Make(const std::string& layerDir, std::string& why, bool& unsupported);

  Sandbox(Sandbox&&) = default;
  Sandbox& operator=(Sandbox&&) = default;

  const std::string& Layer() const { return layer_; }
  std::string BinDir() const { return layer_ + "/bin"; }

  // Starts a program inside the namespaces.
  Child Spawn(const SpawnOptions& launch) const;

  // File operations as the programs inside see the machine.
  std::optional<std::string> ReadFile(const std::string& path) const;
  bool WriteFile(const std::string& path, std::string_view content) const;
  bool RemoveFile(const std::string& path) const;
  // Names in a directory, sorted; nothing when it cannot be listed.
  std::optional<std::vector<std::string>> ListDir(const std::string& path) const;

 private:
  Sandbox(std::string layer, Fd netns, Fd mntns) : layer_(std::move(layer)), netns_(std::move(netns)), mntns_(std::move(mntns)) {}
  // Runs `work` in a forked child that has joined the namespaces; the child's
  // exit status is its result, what it writes to `out` is returned.
  template <class Work>
  std::optional<std::string> inside(Work work, int& status) const;

  std::string layer_;
  Fd netns_;
  Fd mntns_;
};

// Output collected from a descriptor while a child runs: a pipe's read end or a
// pseudo-terminal's master side.
class OutputReader {
 public:
  explicit OutputReader(Fd fd) : fd_(std::move(fd)) {}
  int Get() const { return fd_.Get(); }
  // Reads what is there, waiting up to `timeout` for something to arrive.
  // False once the other end is closed.
  bool Pump(milliseconds timeout);
  const std::string& Text() const { return text_; }
  bool Closed() const { return closed_; }

 private:
  Fd fd_;
  std::string text_;
  bool closed_ = false;
};

// A program running in the sandbox with its standard input and output on a
// pipe or a pseudo-terminal; standard error goes to a memory file of its own.
class Session {
 public:
  // NullInput: standard input is /dev/null, standard output a pipe.
  enum class Mode { Pipes, NullInput, Terminal };
  // `input` is written to standard input at once (Pipes mode), and the write
  // side is closed afterwards when `closeInput` is set.
  Session(const Sandbox& sandbox, std::vector<std::string> argv, Mode mode, std::string_view input = "",
          bool closeInput = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  void Write(std::string_view text);
  void CloseInput();
  void Signal(int sig) { child_.Signal(sig); }

  // Waits until the output, from the end of the previous match on, holds
  // `text`; true when it does within `timeout`.
  bool WaitFor(std::string_view text, milliseconds timeout = milliseconds(20000));
  // Waits for the end (killing the program after `timeout`) and drains the
  // output.
  Exit Wait(milliseconds timeout = milliseconds(60000));

  // Everything written so far; on a terminal "\r\n" is given back as "\n".
  std::string Output() const;
  std::string ErrorOutput() const;
  // The terminal's echo flag as the program left it (Terminal mode only).
  bool TerminalEchoes() const;

 private:
  Mode mode_;
  Fd input_;      // pipe write end, or the terminal's master side (shared with output_)
  Fd terminal_;   // the slave side, kept open so the terminal outlives the program
  Fd errors_;
  std::optional<OutputReader> output_;
  Child child_;
  size_t matched_ = 0;
};

// Polls `ready` until it holds or `timeout` passes.
template <class Pred>
bool WaitUntil(Pred ready, milliseconds timeout, milliseconds step = milliseconds(2)) {
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    struct timespec ts{0, static_cast<long>(std::chrono::nanoseconds(step).count())};
    nanosleep(&ts, nullptr);
  }
  return true;
}

}  // namespace kelvora::e2e

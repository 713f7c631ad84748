// Sandbox is a throwaway mount and network namespace in which the real binary
// runs against a fixture machine. It is made from a layer directory laid out
// like the parts of the machine it replaces:
//   <layer>/etc/...   laid over the machine's /etc by an overlay whose upper
//                     layer lives on a tmpfs of the namespace: every file the
//                     programs inside create, change or remove under /etc stays
//                     there and vanishes with the namespace. The machine's own
//                     TLP files (every entry of /etc and /etc/default whose
//                     name begins with "tlp") are hidden (unless
//                     SandboxOptions says otherwise) where the layer does not
//                     provide the same name, and within a directory the layer
//                     provides (/etc/tlp.d), so is every entry it does not;
//   <layer>/proc/...  each regular file bind-mounted over the same path below
//                     /proc (only the files the inventory reads);
//   <layer>/sys/      when present, bind-mounted over the whole of /sys;
//   <layer>/usr/share/tlp/
//                     when present, bind-mounted over /usr/share/tlp (TLP's
//                     own files), whether the machine has one or not;
//   <layer>/bin/      the only directory on PATH: stand-in commands;
//   /run              an empty tmpfs of the namespace;
//   /var/lib/kelvora  an empty tmpfs of the namespace, where the program
//                     records its measurements;
// and, confined (SandboxOptions), more of the machine is hidden.
// Inside, loopback is up and nothing else is reachable. The namespaces are held
// by descriptors and live as long as the Sandbox; programs join them when they
// are spawned, so the tests keep their own view of the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/forked.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace kelvora::e2e {

// The children of the sandbox's programs are those of the test support.
using testing::Child;
using testing::Clock;
using testing::Exit;
using std::chrono::milliseconds;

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

struct SandboxOptions {
  // For TLP's own programs, which write to the kernel's files and run the
  // machine's tools: the layer's proc/sys is bound over the whole of /proc/sys
  // and its sys (required) over /sys; /dev is the namespace's own (the data
  // devices, the terminals, and no disk, radio or processor device); the
  // machine's /usr/sbin, /sbin and /usr/local/sbin are empty (TLP puts the
  // first two on PATH), so is /proc/acpi; /var/lib/tlp is a tmpfs of the
  // namespace. A mount point the machine lacks is made in an overlay of its
  // parent, never on the machine.
  bool confined = false;
  // The machine's own TLP files show inside as they are (what the programs
  // write there still stays in the namespace): for the try-out, which shows
  // the user's own file.
  bool machineTLPFiles = false;
  // Directories laid between the machine's /etc and the layer's, the first on
  // top, as if the machine's /etc held their files: for the sandbox's own
  // tests of what a machine's files do inside.
  std::vector<std::string> etcBelow;
};

class Sandbox {
 public:
  // Makes the namespaces and the mounts.
  static utils::Result<Sandbox> Make(const std::string& layerDir, const SandboxOptions& options = {});
  // Whether `error` (of Make) says that this machine cannot make namespaces or
  // overlays at all, as opposed to a fault of the layer.
  static bool Unsupported(const utils::Error& error);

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
  Sandbox(std::string layer, utils::Fd netns, utils::Fd mntns)
      : layer_(std::move(layer)), netns_(std::move(netns)), mntns_(std::move(mntns)) {}
  // Runs `work` in a forked child that has joined the namespaces; what it
  // writes to the descriptor it is given, when it returns 0.
  std::optional<std::string> inside(const std::function<int(int out)>& work) const;

  std::string layer_;
  utils::Fd netns_;
  utils::Fd mntns_;
};

// Output collected from a descriptor while a child runs: a pipe's read end or a
// pseudo-terminal's master side.
class OutputReader {
 public:
  explicit OutputReader(utils::Fd fd) : fd_(std::move(fd)) {}
  int Get() const { return fd_.Get(); }
  // Reads what is there, waiting up to `timeout` for something to arrive.
  // False once the other end is closed.
  bool Pump(milliseconds timeout);
  const std::string& Text() const { return text_; }
  bool Closed() const { return closed_; }

 private:
  utils::Fd fd_;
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
  // side is closed afterwards when `closeInput` is set. `env` as
  // SpawnOptions::env.
  Session(const Sandbox& sandbox, std::vector<std::string> argv, Mode mode, std::string_view input = "",
          bool closeInput = false, std::vector<std::string> env = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t Pid() const { return child_.Pid(); }
  // When the program was started.
  Clock::time_point Started() const { return started_; }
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
  utils::Fd input_;     // pipe write end, or the terminal's master side (shared with output_)
  utils::Fd terminal_;  // the slave side, kept open so the terminal outlives the program
  utils::Fd errors_;
  std::optional<OutputReader> output_;
  Child child_;
  Clock::time_point started_;
  size_t matched_ = 0;
};

// How a program run in the sandbox ended, and what it wrote.
struct ProgramResult {
  Exit exit;
  std::string out;
  std::string err;
};

// Runs `argv` in the sandbox with the sandbox's PATH (a bare argv[0] names a
// program of the layer's bin: RunProgram(sandbox, {"tlp-stat", "-c"})),
// standard input /dev/null, and waits for it, killing it and what it started
// after `timeout`.
ProgramResult RunProgram(const Sandbox& sandbox, std::vector<std::string> argv, std::vector<std::string> env = {},
                         milliseconds timeout = milliseconds(60000));

// What a shell script run in the sandbox wrote.
struct ShellResult {
  Exit exit;
  std::string out;  // standard output and standard error together
};

// Runs `script` with /bin/sh inside the sandbox, as root, with the system's
// own programs on PATH (the sandbox's PATH holds only the stand-ins): to lay
// small file systems over part of /etc, fill them, look at owners and modes.
ShellResult SandboxShell(const Sandbox& sandbox, const std::string& script);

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

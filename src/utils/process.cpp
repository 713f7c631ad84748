// Finding, spawning and waiting for programs.
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "utils/fd.h"
#include "utils/text.h"

extern char** environ;

namespace kelvora::utils {
namespace {

// ---- finding programs ----

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The path of the first executable match on PATH. A first match reached
// through a relative entry is no match: running it would depend on the
// current directory.
std::optional<std::string> lookPath(std::string_view cmd) {
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  if (list.empty()) return std::nullopt;
  for (std::size_t pos = 0;;) {
    std::size_t colon = list.find(':', pos);
    std::string_view dir = list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::string candidate = dir.empty() ? std::string(cmd) : std::string(dir) + "/" + std::string(cmd);
    if (isExecutableFile(candidate)) {
      if (!dir.starts_with('/')) return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    pos = colon + 1;
  }
}

// The path to start for `name`: `name` itself when it holds "/".
Result<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto found = lookPath(name);
  if (!found) return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  return std::move(*found);
}

// ---- starting programs ----

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// A started child; waited for on every way out.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) (void)wait();
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // The wait status, or -1 with errno set when waiting failed.
  int wait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// A running program and the read end of the pipe that is its standard output.
struct Child {
  ChildProcess process;
  Fd output;
};

int spawnError(int err) { return err != 0 ? err : EINVAL; }

// Every signal, for the child's default dispositions.
sigset_t allSignals() {
  sigset_t all;
  sigfillset(&all);
#if defined(__GLIBC__)
  // glibc leaves its internal signals (below SIGRTMIN) out of sigfillset and
  // refuses them in sigaddset, and its posix_spawn then starts the child with
  // them ignored, a state exec keeps. Named in the set, they are reset too.
  constexpr int bitsPerWord = 8 * sizeof(all.__val[0]);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&all, sig) == 0) all.__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
  }
#endif
  return all;
}

// Starts the program at `path` with argv[0] `name`.
Result<Child> startChild(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
  auto startError = [&](int err) { return Fail("fork/exec " + path + ": " + ErrnoText(err)); };

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return startError(errno);
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  SpawnFileActions actions;
  if (!actions.ok()) return startError(ENOMEM);
  int err = 0;
  // Standard input reads nothing, so the program can never wait for the
  // user; standard error is dropped; no other descriptor is inherited.
  if ((err = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) ||
      (err = ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.Get(), STDOUT_FILENO)) ||
      (err = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0)) ||
      (err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))) {
    return startError(spawnError(err));
  }

  // The parent blocks SIGINT and SIGTERM for its watcher thread; the child
  // starts with nothing blocked and every signal at its default action, so a
  // Ctrl-C on the terminal ends it as it would end any program.
  SpawnAttr attr;
  if (!attr.ok()) return startError(ENOMEM);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t all = allSignals();
  if ((err = ::posix_spawnattr_setsigmask(attr.get(), &none)) ||
      (err = ::posix_spawnattr_setsigdefault(attr.get(), &all)) ||
      (err = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))) {
    return startError(spawnError(err));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  err = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (err != 0) return startError(err);
  // Closed here, so reading the output ends when the child's copy closes.
  writeEnd.Reset();
  return Child{ChildProcess(pid), std::move(readEnd)};
}

// ---- waiting for programs ----

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

// Waits for the child; a failure for a wait that fails, a signal, or an exit
// status other than 0.
Status waitForExit(ChildProcess& process) {
  const int status = process.wait();
  if (status < 0) return Fail("wait: " + ErrnoText(errno));
  if (WIFSIGNALED(status)) return Fail("signal: " + signalName(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return {};
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

bool CommandExists(std::string_view cmd) {
  if (cmd.find('/') != std::string_view::npos) return isExecutableFile(std::string(cmd));
  return lookPath(cmd).has_value();
}

Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args) {
  auto path = findProgram(name);
  if (!path) return std::unexpected(path.error());
  auto child = startChild(*path, name, args);
  if (!child) return std::unexpected(child.error());

  std::string output;
  const int readErr = ReadAll(child->output.Get(), output) ? 0 : errno;
  child->output.Reset();

  // How the program ended says more than a failed read of its output.
  if (auto ended = waitForExit(child->process); !ended) return std::unexpected(ended.error());
  if (readErr != 0) return Fail("read standard output: " + ErrnoText(readErr));
  return std::string(TrimSpace(output));
}

}  // namespace kelvora::utils

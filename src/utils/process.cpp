// Finding, spawning and waiting for programs.
#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "utils/cleanup.h"
#include "utils/fd.h"
#include "utils/secrets.h"
#include "utils/status_line.h"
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

// A started child, leader of its own process group. A way out that has not
// waited for it kills the group and waits.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      (void)::kill(-pid_, SIGKILL);
      (void)wait();
    }
  }
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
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
  // Without blocking: the wait status once the child has ended, nothing while
  // it runs, -1 with errno set when waiting failed.
  std::optional<int> tryWait() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

// A running program and the read ends of the pipes that are its standard
// output and standard error (both non-blocking).
struct Child {
  ChildProcess process;
  Fd output;
  Fd errors;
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

// A pipe whose read end (first) does not block and whose write end (second)
// is for the child; both close on exec.
bool childPipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK) == 0;
}

// The environment of a child: this process's own without the variables an
// API key comes in. The pointers stay valid while `environ` is not changed,
// which nothing of the system does.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(KeyVariableNames.begin(), KeyVariableNames.end(), name) != KeyVariableNames.end()) continue;
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// Starts the program at `path` with argv[0] `name`.
Result<Child> startChild(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
  auto startError = [&](int err) { return Fail("fork/exec " + path + ": " + ErrnoText(err)); };

  Fd outRead, outWrite, errRead, errWrite;
  if (!childPipe(outRead, outWrite) || !childPipe(errRead, errWrite)) return startError(errno);

  SpawnFileActions actions;
  if (!actions.ok()) return startError(ENOMEM);
  int err = 0;
  // Standard input reads nothing, so the program can never wait for the
  // user; no other descriptor is inherited.
  if ((err = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) ||
      (err = ::posix_spawn_file_actions_adddup2(actions.get(), outWrite.Get(), STDOUT_FILENO)) ||
      (err = ::posix_spawn_file_actions_adddup2(actions.get(), errWrite.Get(), STDERR_FILENO)) ||
      (err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))) {
    return startError(spawnError(err));
  }

  // The parent blocks its interrupt signals for the watcher thread and
  // ignores SIGPIPE; the child starts with nothing blocked and every signal at
  // its default action. Its own process group lets a time limit or a second
  // interrupt reach everything it starts; a Ctrl-C on the terminal reaches it
  // through the watcher instead (cleanup.h).
  SpawnAttr attr;
  if (!attr.ok()) return startError(ENOMEM);
  sigset_t none;
  sigemptyset(&none);
  const sigset_t all = allSignals();
  if ((err = ::posix_spawnattr_setsigmask(attr.get(), &none)) ||
      (err = ::posix_spawnattr_setsigdefault(attr.get(), &all)) ||
      (err = ::posix_spawnattr_setpgroup(attr.get(), 0)) ||
      (err = ::posix_spawnattr_setflags(attr.get(),
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP))) {
    return startError(spawnError(err));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  std::vector<char*> env = childEnvironment();
  err = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), env.data());
  if (err != 0) return startError(err);
  // Closed here, so each pipe ends when the child's copies close.
  outWrite.Reset();
  errWrite.Reset();
  return Child{ChildProcess(pid), std::move(outRead), std::move(errRead)};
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

// The outcome of a wait status: a failure for a wait that failed, a signal,
// or an exit status other than 0.
Status exitOutcome(int status) {
  if (status < 0) return Fail("wait: " + ErrnoText(errno));
  if (WIFSIGNALED(status)) return Fail("signal: " + signalName(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return {};
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Whether any process is left in the process group `group`.
bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// A descriptor that becomes readable when the process `pid` ends, where the
// kernel has them (Linux 5.3); without one, the wait looks every
// fallbackTick.
Fd exitNotifier(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}
constexpr std::chrono::milliseconds fallbackTick{20};

// What a running program writes: standard output kept up to
// MaxCommandOutputBytes, standard error up to its last ErrorOutputTailBytes;
// beyond that read and dropped.
class Collector {
 public:
  Collector(Fd output, Fd errors) : output_(std::move(output)), errors_(std::move(errors)) {}

  bool open() const { return output_ || errors_; }
  // Adds the open pipes to `fds` and returns how many.
  std::size_t addTo(pollfd* fds) const {
    std::size_t n = 0;
    for (const Fd* fd : {&output_, &errors_}) {
      if (*fd) fds[n++] = pollfd{fd->Get(), POLLIN, 0};
    }
    return n;
  }
  // Reads everything the pipes hold now, closing each at its end.
  void readAvailable() {
    readFrom(output_, [this](const char* data, std::size_t n) {
      std::size_t room = MaxCommandOutputBytes - std::min(MaxCommandOutputBytes, out_.size());
      out_.append(data, std::min(room, n));
      cut_ = cut_ || n > room;
    });
    readFrom(errors_, [this](const char* data, std::size_t n) {
      err_.append(data, n);
      // Trimmed now and then, not on every read.
      if (err_.size() > 4 * ErrorOutputTailBytes) err_.erase(0, err_.size() - ErrorOutputTailBytes);
    });
  }

  // The error of a failed read of standard output (0 for none).
  int outputReadError() const { return outputErr_; }
  bool outputCut() const { return cut_; }
  std::string takeOutput() { return std::move(out_); }
  std::string takeErrors() {
    if (err_.size() > ErrorOutputTailBytes) err_.erase(0, err_.size() - ErrorOutputTailBytes);
    return std::move(err_);
  }

 private:
  template <class Sink>
  void readFrom(Fd& fd, Sink sink) {
    char buf[65536];
    while (fd) {
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        sink(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && &fd == &output_) outputErr_ = errno;
      fd.Reset();
    }
  }

  Fd output_;
  Fd errors_;
  std::string out_;
  std::string err_;
  int outputErr_ = 0;
  bool cut_ = false;
};

using Clock = std::chrono::steady_clock;

int pollTimeout(Clock::time_point now, std::optional<Clock::time_point> until, std::chrono::milliseconds tick) {
  long long ms = -1;
  if (until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    ms = std::max<long long>(0, left);
  }
  if (tick.count() > 0 && (ms < 0 || ms > tick.count())) ms = tick.count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Where the wait for one child stands.
struct ChildWait {
  pid_t group = 0;  // the child's process group, named once: its pid is gone once it is reaped
  std::optional<int> status;  // the leader's wait status, once it is reaped
  bool timedOut = false;
  std::optional<Clock::time_point> deadline;  // the time limit's end; none without a limit
  std::optional<Clock::time_point> drainEnd;  // draining: the end of OutputDrainTime
  std::optional<Clock::time_point> killAt;    // terminating: the end of TimeLimitGrace
};

enum class WaitStep { Poll, Again, Done };

// The phase's step at `now`: the leader reaped when it has ended; done once
// it has ended and its output is read (terminating: once its group is empty,
// or killed); the group sent SIGTERM at the time limit.
WaitStep nextStep(ChildWait& w, Child& child, Collector& streams, Clock::time_point now) {
  const pid_t group = w.group;
  if (!w.status) {
    w.status = child.process.tryWait();
    if (w.status && !w.timedOut) w.drainEnd = now + OutputDrainTime;
  }
  if (w.timedOut) {
    // Done once the leader is reaped and its group is empty; SIGKILL for
    // whatever is still there after the grace.
    if (w.status && !groupAlive(group)) return WaitStep::Done;
    if (now >= *w.killAt) {
      (void)::kill(-group, SIGKILL);
      if (!w.status) w.status = child.process.wait();
      return WaitStep::Done;
    }
  } else if (w.status) {
    if (!streams.open()) return WaitStep::Done;
    // Something the program left behind keeps its output open.
    if (now >= *w.drainEnd || !groupAlive(group)) {
      streams.readAvailable();
      return WaitStep::Done;
    }
  } else if (w.deadline && now >= *w.deadline) {
    w.timedOut = true;
    w.killAt = now + TimeLimitGrace;
    (void)::kill(-group, SIGTERM);
    return WaitStep::Again;
  }
  return WaitStep::Poll;
}

// Waits for output, or for the leader's end on `exited`, until the phase's
// next time; the errno of a failed poll, or 0.
int pollOnce(const ChildWait& w, const Collector& streams, const Fd& exited, bool waiting, Clock::time_point now) {
  pollfd fds[3];
  std::size_t n = streams.addTo(fds);
  const bool watchExit = !w.status && exited;
  if (watchExit) fds[n++] = pollfd{exited.Get(), POLLIN, 0};
  std::optional<Clock::time_point> until = w.timedOut ? w.killAt : w.status ? w.drainEnd : w.deadline;
  // Without an exit notifier the leader's end is looked for now and then;
  // so is an emptied group while a terminated program's output stays open.
  std::chrono::milliseconds tick{0};
  if (!w.status && waiting) tick = StatusLine::TickInterval;
  if ((!w.status && !exited) || (w.timedOut && w.status)) tick = fallbackTick;
  if (::poll(fds, n, pollTimeout(now, until, tick)) < 0 && errno != EINTR) return errno;
  return 0;
}

// The outcome of a wait that is done: the time limit, how the program ended,
// or its output.
CommandResult outcomeOf(const ChildWait& w, Collector& streams, std::chrono::milliseconds limit) {
  if (w.timedOut) return CommandResult{Fail("timed out after " + limitText(limit)), streams.takeErrors(), {}};
  // How the program ended says more than a failed read of its output.
  if (auto ended = exitOutcome(*w.status); !ended) {
    std::string output = streams.outputReadError() == 0 ? streams.takeOutput() : std::string();
    return CommandResult{std::unexpected(ended.error()), streams.takeErrors(), std::string(TrimSpace(output))};
  }
  if (int err = streams.outputReadError(); err != 0) {
    return CommandResult{Fail("read standard output: " + ErrnoText(err)), streams.takeErrors(), {}};
  }
  std::string output = streams.takeOutput();
  return CommandResult{std::string(TrimSpace(output)), streams.takeErrors(), {}, streams.outputCut()};
}

// Waits for the child and collects its output. The phases: running (until it
// ends or the time limit passes), then either draining (it has ended: its
// output is read until closed, until nothing is left in its group, or for
// OutputDrainTime) or terminating (time limit: SIGTERM to the group, SIGKILL
// after TimeLimitGrace).
CommandResult waitForChild(Child& child, std::chrono::milliseconds limit, const std::function<void()>& waiting) {
  ChildWait w;
  w.group = child.process.pid();
  Fd exited = exitNotifier(w.group);
  Collector streams(std::move(child.output), std::move(child.errors));
  if (limit.count() > 0) w.deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    const WaitStep step = nextStep(w, child, streams, now);
    if (step == WaitStep::Done) break;
    if (step == WaitStep::Again) continue;
    if (const int err = pollOnce(w, streams, exited, static_cast<bool>(waiting), now); err != 0) {
      (void)::kill(-w.group, SIGKILL);
      (void)child.process.wait();
      return CommandResult{Fail("wait: " + ErrnoText(err)), streams.takeErrors(), {}};
    }
    streams.readAvailable();
    if (!w.status && waiting) waiting();
  }
  return outcomeOf(w, streams, limit);
}

}  // namespace

bool IsRoot() { return ::geteuid() == 0; }

bool CommandExists(std::string_view cmd) {
  if (cmd.find('/') != std::string_view::npos) return isExecutableFile(std::string(cmd));
  return lookPath(cmd).has_value();
}

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, const CommandOptions& options) {
  auto path = findProgram(name);
  if (!path) return CommandResult{std::unexpected(path.error()), {}, {}};
  auto child = startChild(*path, name, args);
  if (!child) return CommandResult{std::unexpected(child.error()), {}, {}};
  RunningProgram known(child->process.pid());
  return waitForChild(*child, options.TimeLimit, options.Waiting);
}

Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args) {
  return RunCommand(name, args, CommandOptions{}).Output;
}

}  // namespace kelvora::utils

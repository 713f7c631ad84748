#include "support/forked.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace kelvora::testing {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

double Exit::CPUMillis() const {
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string Exit::Describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return std::string("signal ") + ::strsignal(code);
}

utils::Result<Child> Child::Adopt(pid_t pid) {
  utils::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    std::string why = errnoText("pidfd_open");
    Child(pid, utils::Fd()).killAndReap();
    return utils::Fail(why);
  }
  return Child(pid, std::move(pidfd));
}

Child::~Child() { killAndReap(); }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), exit_(std::move(other.exit_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

void Child::killAndReap() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<Exit> Child::Wait(milliseconds timeout) {
  if (exit_ || pid_ <= 0) return exit_;
  struct pollfd p{pidfd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  Exit e;
  int status = 0;
  if (::wait4(pid_, &status, 0, &e.usage) != pid_) return std::nullopt;
  e.at = Clock::now();
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  exit_ = e;
  return exit_;
}

utils::Result<Forked> Forked::Start(const ForkedWork& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return utils::Fail(errnoText("pipe"));
  utils::Fd read(fds[0]), write(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return utils::Fail(errnoText("fork"));
  if (pid == 0) {
    read.Reset();
    int code = 125;
    try {
      code = work(write);
    } catch (...) {
    }
    ::_exit(code);
  }
  auto child = Child::Adopt(pid);
  if (!child) return std::unexpected(child.error());
  return Forked(std::move(*child), std::move(read));
}

const std::string& Forked::ReadReport() {
  if (report_) {
    // A read error ends the report as its end would.
    (void)utils::ReadAll(report_.Get(), text_);
    report_.Reset();
  }
  return text_;
}

ForkedEnd Forked::Wait() {
  ForkedEnd end;
  end.report = ReadReport();
  end.exit = child_.Wait(milliseconds(-1)).value_or(Exit{});
  return end;
}

utils::Result<ForkedEnd> RunForked(const ForkedWork& work) {
  auto child = Forked::Start(work);
  if (!child) return std::unexpected(child.error());
  return child->Wait();
}

ChildReport RunInChild(const std::function<std::string()>& setup, const std::function<std::string()>& body) {
  // The report's first byte tells a skip ("S") from a result ("R").
  auto end = RunForked([&](utils::Fd& report) {
    std::string text;
    try {
      std::string reason = setup();
      text = reason.empty() ? 'R' + body() : 'S' + reason;
    } catch (const std::exception& e) {
      text = 'R' + std::string("exception: ") + e.what();
    }
    (void)utils::WriteAll(report.Get(), text);
    return 0;
  });
  if (!end) return {false, "", end.error().Text()};
  ChildReport result;
  result.exited = end->exit.Success();
  if (end->report.starts_with("S")) {
    result.skipped = end->report.substr(1);
  } else if (!end->report.empty()) {
    result.text = end->report.substr(1);
  }
  return result;
}

}  // namespace kelvora::testing

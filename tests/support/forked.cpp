#include "support/forked.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace kelvora::testing {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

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
  return Forked(pid, std::move(read));
}

Forked::~Forked() { killAndReap(); }

Forked::Forked(Forked&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), report_(std::move(other.report_)), text_(std::move(other.text_)) {}

Forked& Forked::operator=(Forked&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    report_ = std::move(other.report_);
    text_ = std::move(other.text_);
  }
  return *this;
}

void Forked::killAndReap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(std::exchange(pid_, -1));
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
  if (pid_ <= 0) return end;
  int status = reap(std::exchange(pid_, -1));
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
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
      text = reason.empty() ? "R" + body() : "S" + reason;
    } catch (const std::exception& e) {
      text = std::string("Rexception: ") + e.what();
    }
    (void)utils::WriteAll(report.Get(), text);
    return 0;
  });
  if (!end) return {false, "", end.error().Text()};
  ChildReport result;
  result.exited = end->Success();
  if (end->report.starts_with("S")) {
    result.skipped = end->report.substr(1);
  } else if (!end->report.empty()) {
    result.text = end->report.substr(1);
  }
  return result;
}

}  // namespace kelvora::testing

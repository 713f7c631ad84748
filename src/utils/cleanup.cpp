// The lists of what an abrupt end must undo.
#include "utils/cleanup.h"

#include "utils/fd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvora::utils {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<pid_t> groups;
  std::map<std::uint64_t, std::string> temporaryFiles;
  std::map<std::uint64_t, std::pair<int, termios>> terminals;
  std::uint64_t lastID = 0;
  std::atomic<bool> watcherRunning{false};
  std::atomic<bool> lineOpen{false};
  std::atomic<int> statusLineFd{-1};
  // Apart from `mu`: the watcher holds it while it ends the program, and
  // ending takes `mu`.
  std::mutex workMu;
  int interruptibleWork = 0;
};

// Never destroyed: the watcher may walk it while the program ends.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

RunningProgram::RunningProgram(pid_t group) : group_(group) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.groups.push_back(group_);
}

RunningProgram::~RunningProgram() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = std::find(r.groups.begin(), r.groups.end(), group_);
  if (it != r.groups.end()) r.groups.erase(it);
}

TemporaryFileEntry::TemporaryFileEntry(std::string path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = ++r.lastID;
  r.temporaryFiles.emplace(id_, std::move(path));
}

TemporaryFileEntry& TemporaryFileEntry::operator=(TemporaryFileEntry&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TemporaryFileEntry::Reset() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.temporaryFiles.erase(id_);
  id_ = 0;
}

TerminalRestore::TerminalRestore(int fd, const termios& saved) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = ++r.lastID;
  r.terminals.emplace(id_, std::make_pair(fd, saved));
}

TerminalRestore::~TerminalRestore() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.terminals.erase(id_);
}

WaitingAtPrompt::WaitingAtPrompt() {
  Registry& r = registry();
  std::lock_guard lock(r.workMu);
  ++r.interruptibleWork;
}

void WaitingAtPrompt::Leave() {
  if (!held_) return;
  Registry& r = registry();
  std::unique_lock lock(r.workMu);
  // The watcher takes a signal only while it holds workMu: one still pending
  // now came before the answer was taken, and the watcher will end the
  // program once this lock is free, with the prompt still marked.
  if (r.watcherRunning.load(std::memory_order_acquire)) {
    sigset_t pending;
    if (::sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
      lock.unlock();
      for (;;) ::pause();
    }
  }
  --r.interruptibleWork;
  held_ = false;
}

void MarkInterruptWatcherRunning(bool running) {
  registry().watcherRunning.store(running, std::memory_order_release);
}

InterruptibleWork::InterruptibleWork() {
  Registry& r = registry();
  std::lock_guard lock(r.workMu);
  ++r.interruptibleWork;
}

InterruptibleWork::~InterruptibleWork() {
  Registry& r = registry();
  std::lock_guard lock(r.workMu);
  --r.interruptibleWork;
}

std::unique_lock<std::mutex> HoldInterruptibleWork() { return std::unique_lock(registry().workMu); }

bool MainFlowInterruptible() { return registry().interruptibleWork > 0; }

void MarkScreenLineOpen(bool open) { registry().lineOpen.store(open, std::memory_order_release); }

bool TakeScreenLineOpen() { return registry().lineOpen.exchange(false, std::memory_order_acq_rel); }

void MarkStatusLineShown(int fd) { registry().statusLineFd.store(fd, std::memory_order_release); }

void EraseStatusLine() {
  const int fd = registry().statusLineFd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) (void)WriteAll(fd, "\r\x1b[K");
}

bool MainFlowWaiting() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return !r.groups.empty();
}

void SignalRunningPrograms(int sig) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (pid_t group : r.groups) (void)::kill(-group, sig);
}

void RemoveTemporaryFiles() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [id, path] : r.temporaryFiles) (void)::unlink(path.c_str());
}

void RestoreTerminals() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& [id, entry] : r.terminals) (void)::tcsetattr(entry.first, TCSANOW, &entry.second);
}

}  // namespace kelvora::utils

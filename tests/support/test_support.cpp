#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kelvora::testing {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int newMemFd(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  return fd;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelvora-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, so that tests which remove
  // permissions still clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
  std::filesystem::remove_all(root_, ec);
}

std::string TempDir::Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string path = Path(rel);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  writeAll(fd, content);
  ::close(fd);
  ::chmod(path.c_str(), mode);
  return path;
}

std::string TempDir::MakeDir(std::string_view rel) const {
  std::string path = Path(rel);
  std::filesystem::create_directories(path);
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

ScriptedInput::ScriptedInput(std::string_view content) : fd_(newMemFd("scripted-input")) {
  writeAll(fd_, content);
  ::lseek(fd_, 0, SEEK_SET);
}
ScriptedInput::~ScriptedInput() { ::close(fd_); }

CapturedOutput::CapturedOutput() : fd_(newMemFd("captured-output")) {}
CapturedOutput::~CapturedOutput() { ::close(fd_); }

std::string CapturedOutput::Text() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  ssize_t n;
  while ((n = ::pread(fd_, buf, sizeof buf, offset)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string WriteStandInCommand(const std::string& dir, std::string_view name, std::string_view body) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + std::string(name);
  std::string script = "#!/bin/sh\n" + std::string(body) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  writeAll(fd, script);
  ::close(fd);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace kelvora::testing

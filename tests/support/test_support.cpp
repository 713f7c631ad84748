#include "support/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "utils/files.h"

namespace kelvora::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

utils::Fd newMemFd(const char* name) {
  utils::Fd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) fail("memfd_create");
  return fd;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelvora-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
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
  WriteWholeFile(path, content, mode);
  return path;
}

std::string TempDir::MakeDir(std::string_view rel) const {
  std::string path = Path(rel);
  std::filesystem::create_directories(path);
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  auto content = utils::ReadFileContent(path);
  if (!content) throw std::runtime_error(content.error().Text());
  return std::move(*content);
}

std::string ReadFileOrEmpty(const std::string& path) { return utils::ReadFileContent(path).value_or(""); }

void WriteWholeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  utils::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) fail("open " + path);
  if (!utils::WriteAll(fd.Get(), content)) fail("write " + path);
  // The mode as asked, whatever the umask took away.
  ::fchmod(fd.Get(), mode);
}

std::string ReadFromStart(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, offset)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

ScriptedInput::ScriptedInput(std::string_view content) : fd_(newMemFd("scripted-input")) {
  if (!utils::WriteAll(fd_.Get(), content)) fail("write scripted input");
  ::lseek(fd_.Get(), 0, SEEK_SET);
}

CapturedOutput::CapturedOutput() : fd_(newMemFd("captured-output")) {}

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
  std::string path = dir + "/" + std::string(name);
  WriteWholeFile(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  return path;
}

std::string TLPStatConfiguredSettings(const std::string& root) {
  // TLP's defaults come first, each default that the file does not set; then
  // the file's own lines. Without any, it lists nothing and succeeds.
  std::string script = R"sh(f=/etc/tlp.conf; [ -f '@ROOT@'"$f" ] || f=/etc/default/tlp
n=0; d='@ROOT@/usr/share/tlp/defaults.conf'
[ -f "$d" ] && while IFS= read -r line || [ -n "$line" ]; do
  n=$((n+1))
  case "$line" in
    [A-Z_]*=*) name=${line%%=*}; value=${line#*=}; value=${value#\"}; value=${value%\"}; set=no
      [ -f '@ROOT@'"$f" ] && while IFS= read -r own || [ -n "$own" ]; do
        case "$own" in "$name"=*) set=yes ;; esac
      done < '@ROOT@'"$f"
      [ $set = yes ] || printf 'defaults.conf L%04d: %s="%s"\n' "$n" "$name" "$value" ;;
  esac
done < "$d"
n=0
[ -f '@ROOT@'"$f" ] && while IFS= read -r line || [ -n "$line" ]; do
  n=$((n+1))
  case "$line" in
    [A-Z_]*=*) name=${line%%=*}; value=${line#*=}; value=${value#\"}; value=${value%\"}
      printf '%s L%04d: %s="%s"\n' "$f" "$n" "$name" "$value" ;;
  esac
done < '@ROOT@'"$f"
true
)sh";
  for (std::size_t at; (at = script.find("@ROOT@")) != std::string::npos;) script.replace(at, 6, root);
  return script;
}

}  // namespace kelvora::testing

// Linux only: namespaces, mounts, pidfds and pseudo-terminals.
#include "support/sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/forked.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kelvora::e2e {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::pair<utils::Fd, utils::Fd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return {utils::Fd(fds[0]), utils::Fd(fds[1])};
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The outermost phrase of every error that comes from the machine rather than
// from the layer.
const std::string unsupportedPhrase = "namespaces or overlays are not available here";

// Marks a failure that comes from the machine (no namespaces, no overlays)
// rather than from the layer, in the keeper's report.
std::string machineCannot(const std::string& what) {
  std::string text = errnoText(what);
  text.insert(0, 1, '!');
  return text;
}

// Brings the namespace's loopback interface up.
bool loopbackUp() {
  utils::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  struct ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ::ioctl(sock.Get(), SIOCSIFFLAGS, &ifr) == 0;
}

// An overlay on `target` whose lower layers are `lowers` (the first on top)
// and whose upper layer lives on the namespace's tmpfs `scratch`, below
// `name`: what the programs inside change there stays on the tmpfs.
// "" on success, else why not.
std::string overlayOnScratch(const std::string& target, const std::string& lowers, const std::string& scratch,
                             const std::string& name) {
  std::error_code ec;
  fs::create_directories(scratch + "/" + name + "/upper", ec);
  fs::create_directories(scratch + "/" + name + "/work", ec);
  if ((lowers + scratch).find_first_of(",\\") != std::string::npos || scratch.find(':') != std::string::npos) {
    return "path unfit for an overlay: " + lowers + " " + scratch;
  }
  std::string options =
      "lowerdir=" + lowers + ",upperdir=" + scratch + "/" + name + "/upper,workdir=" + scratch + "/" + name + "/work";
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
    return machineCannot("overlay " + target);
  }
  return "";
}

// Removes, below the merged `dir` of an overlay, every entry that `provided`
// (the layer's own tree of the same place) does not hold, and within the
// directories it holds, every entry it does not hold: the removals are
// whiteouts on the overlay's upper layer, the lower layers stay as they are.
std::string hideUnprovided(const fs::path& dir, const fs::path& provided) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return "list " + dir.string() + ": " + ec.message();
  for (const fs::path& entry : entries) {
    fs::path own = provided / entry.filename();
    if (!fs::exists(fs::symlink_status(own, ec))) {
      fs::remove_all(entry, ec);
      if (ec) return "hide " + entry.string() + ": " + ec.message();
    } else if (fs::is_directory(fs::symlink_status(own, ec)) && fs::is_directory(fs::symlink_status(entry, ec))) {
      if (std::string why = hideUnprovided(entry, own); !why.empty()) return why;
    }
  }
  return "";
}

// The machine's TLP files (those of /etc and /etc/default whose names begin
// with "tlp": its configuration, drop-ins, backups) that the layer does not
// provide are hidden below the overlay of /etc, so a run sees the fixture's
// TLP files alone, whatever the machine holds.
std::string hideMachineTLPFiles(const std::string& layer) {
  for (const char* dir : {"/etc", "/etc/default"}) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("tlp")) found.push_back(it->path());
    }
    for (const fs::path& entry : found) {
      fs::path own = layer + entry.string();
      if (!fs::exists(fs::symlink_status(own, ec))) {
        fs::remove_all(entry, ec);
        if (ec) return "hide " + entry.string() + ": " + ec.message();
      } else if (fs::is_directory(fs::symlink_status(own, ec)) && fs::is_directory(fs::symlink_status(entry, ec))) {
        if (std::string why = hideUnprovided(entry, own); !why.empty()) return why;
      }
    }
  }
  return "";
}

// Makes sure `target` is a directory that can be mounted on. Where the
// machine has none, its parent is first laid under an overlay of the
// namespace, in which the mount point is made: nothing is created on the
// machine itself.
std::string mountPoint(const std::string& target, const std::string& scratch, const std::string& name) {
  std::error_code ec;
  if (fs::is_directory(target, ec)) return "";
  std::string parent = fs::path(target).parent_path().string();
  if (!fs::is_directory(parent, ec)) return "no " + parent + " to hold " + target;
  if (std::string why = overlayOnScratch(parent, parent, scratch, name); !why.empty()) return why;
  fs::remove(target, ec);  // a file or link of the machine's in its place
  if (!fs::create_directory(target, ec)) return "make the mount point " + target + ": " + ec.message();
  return "";
}

// Binds the layer's directory `source` over `target`.
std::string bindDirectory(const std::string& source, const std::string& target, const std::string& scratch,
                          const std::string& name) {
  if (std::string why = mountPoint(target, scratch, name); !why.empty()) return why;
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return errnoText("bind " + target);
  }
  return "";
}

// An empty read-only tmpfs over `target`, where the machine has one.
std::string emptyOver(const std::string& target) {
  std::error_code ec;
  if (!fs::is_directory(target, ec) || fs::is_symlink(target, ec)) return "";
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "mode=0755") != 0) {
    return errnoText("hide " + target);
  }
  return "";
}

// A /dev of the namespace's own, made on `scratch` and bound over /dev: the
// data devices (null, zero, full, random, urandom), the controlling terminal,
// the pseudo-terminals and the standard links, and no disk, radio, input or
// processor device of the machine.
std::string privateDev(const std::string& scratch) {
  const std::string dev = scratch + "/dev";
  std::error_code ec;
  if (::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 &&
      (!fs::create_directories(dev, ec) ||
       ::mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)) {
    return errnoText("mount tmpfs on " + dev);
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
    std::string from = std::string("/dev/") + node;
    std::string to = dev + "/" + node;
    if (!fs::exists(from, ec)) continue;
    utils::Fd made(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!made || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return errnoText("bind " + from);
  }
  for (const char* dir : {"pts", "shm"}) {
    if (!fs::create_directory(dev + "/" + dir, ec)) return "make " + dev + "/" + dir + ": " + ec.message();
  }
  if (::mount("/dev/pts", (dev + "/pts").c_str(), nullptr, MS_BIND, nullptr) != 0) return errnoText("bind /dev/pts");
  if (::mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) {
    return errnoText("mount tmpfs on /dev/shm");
  }
  for (auto [name, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
           {"stderr", "/proc/self/fd/2"}}) {
    fs::create_symlink(target, dev + "/" + name, ec);
    if (ec) return "link " + dev + "/" + name + ": " + ec.message();
  }
  if (::mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) return errnoText("bind /dev");
  return "";
}

// The further confinement of a sandbox in which TLP's own programs run (see
// SandboxOptions::confined): the layer's /proc/sys and /sys stand for the
// kernel's, a /dev and a /var/lib/tlp of the namespace's own, nothing in the
// machine's sbin directories or /proc/acpi.
std::string confine(const std::string& layer, const std::string& scratch) {
  if (!fs::is_directory(layer + "/sys") || !fs::is_directory(layer + "/proc/sys")) {
    return "a confined sandbox needs the layer's sys and proc/sys";
  }
  if (::mount((layer + "/proc/sys").c_str(), "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return errnoText("bind /proc/sys");
  }
  if (std::string why = emptyOver("/proc/acpi"); !why.empty()) return why;
  if (std::string why = privateDev(scratch); !why.empty()) return why;
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
    if (std::string why = emptyOver(dir); !why.empty()) return why;
  }
  if (std::string why = mountPoint("/var/lib/tlp", scratch, "var-lib"); !why.empty()) return why;
  if (::mount("tmpfs", "/var/lib/tlp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return errnoText("mount tmpfs on /var/lib/tlp");
  }
  return "";
}

// The keeper's work, in a fresh child: make the namespaces and lay the layer
// over the machine. Returns "" on success, else why not; a leading "!" marks a
// machine that cannot make namespaces or overlays at all.
std::string buildNamespaces(const std::string& layer, const SandboxOptions& options) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return machineCannot("unshare mount and network namespaces");
  // Nothing mounted from here on may propagate back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return machineCannot("make mounts private");
  if (!loopbackUp()) return machineCannot("bring up loopback");

  // The upper layers of the overlays live on a tmpfs of this namespace: the
  // layer's etc directory is copied onto the upper layer of /etc, so the
  // fixture tree itself stays as written.
  std::string scratch = layer + "/.ns";
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return machineCannot("mount tmpfs on " + scratch);
  }
  std::error_code ec;
  fs::create_directories(scratch + "/etc/upper", ec);
  if (fs::exists(layer + "/etc")) {
    fs::copy(layer + "/etc", scratch + "/etc/upper",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) return "copy " + layer + "/etc: " + ec.message();
  }
  std::string lowers;
  for (const std::string& below : options.etcBelow) lowers += below + ":";
  if (std::string why = overlayOnScratch("/etc", lowers + "/etc", scratch, "etc"); !why.empty()) return why;
  if (!options.machineTLPFiles) {
    if (std::string why = hideMachineTLPFiles(layer); !why.empty()) return why;
  }
  // A /run of its own: what the programs inside keep there (the run lock) is
  // neither the machine's nor shared with another sandbox.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return machineCannot("mount tmpfs on /run");
  }

  if (fs::exists(layer + "/proc")) {
    for (auto it = fs::recursive_directory_iterator(layer + "/proc", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string target = "/proc/" + fs::relative(it->path(), layer + "/proc").string();
      // A confined sandbox lays the whole of the layer's proc/sys over /proc/sys.
      if (options.confined && target.starts_with("/proc/sys/")) continue;
      if (::mount(it->path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return errnoText("bind " + target);
      }
    }
  }
  if (fs::is_directory(layer + "/sys")) {
    std::string sys = layer + "/sys";
    if (::mount(sys.c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) return errnoText("bind /sys");
  }
  if (fs::is_directory(layer + "/usr/share/tlp")) {
    if (std::string why = bindDirectory(layer + "/usr/share/tlp", "/usr/share/tlp", scratch, "usr-share");
        !why.empty()) {
      return why;
    }
  }
  // Where Kelvora records its measurements: the namespace's own. The mount
  // points below /var/lib are all made first, so that no overlay of /var/lib
  // that makes one covers a tmpfs mounted on another.
  if (std::string why = mountPoint("/var/lib/kelvora", scratch, "var-lib-kelvora"); !why.empty()) return why;
  if (options.confined) {
    if (std::string why = mountPoint("/var/lib/tlp", scratch, "var-lib-tlp"); !why.empty()) return why;
  }
  if (::mount("tmpfs", "/var/lib/kelvora", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return errnoText("mount tmpfs on /var/lib/kelvora");
  }
  if (options.confined) return confine(layer, scratch);
  return "";
}

std::vector<std::string> sandboxEnvironment(const std::string& binDir, const std::vector<std::string>& extra) {
  // What the test gives comes first, so that it wins over the defaults.
  std::vector<std::string> env(extra.begin(), extra.end());
  auto add = [&env](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& e : env) {
      if (e.starts_with(name)) return;
    }
    env.push_back(entry);
  };
  add("PATH=" + binDir);
  add("HOME=/root");
  // A terminal's usual locale.
  add("LANG=C.UTF-8");
  // The sanitizer settings of the test run reach the programs under test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) add(std::string(name) + "=" + v);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

utils::Result<Sandbox> Sandbox::Make(const std::string& layerDir, const SandboxOptions& options) {
  std::error_code ec;
  fs::create_directories(layerDir + "/.ns", ec);
  fs::create_directories(layerDir + "/bin", ec);

  // The keeper makes the namespaces, reports, and holds them until the
  // parent has opened them.
  auto [holdRead, holdWrite] = makePipe();
  auto keeper = testing::Forked::Start([&](utils::Fd& report) {
    holdWrite.Reset();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string result = buildNamespaces(layerDir, options);
    (void)utils::WriteAll(report.Get(), result.empty() ? std::string("ok") : result);
    report.Reset();
    std::string rest;
    (void)utils::ReadAll(holdRead.Get(), rest);
    return 0;
  });
  if (!keeper) return utils::Wrap("start the sandbox keeper", keeper.error());
  holdRead.Reset();
  std::string report = keeper->ReadReport();
  if (report.empty()) return utils::Fail("the sandbox keeper died");
  if (report[0] == '!') return utils::Wrap(unsupportedPhrase, utils::Error(report.substr(1)));
  if (report != "ok") return utils::Fail(report);
  std::string base = "/proc/" + std::to_string(keeper->Pid()) + "/ns/";
  utils::Fd net(::open((base + "net").c_str(), O_RDONLY | O_CLOEXEC));
  utils::Fd mnt(::open((base + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!net || !mnt) return utils::Fail(errnoText("open namespaces of " + base));
  holdWrite.Reset();
  (void)keeper->Wait();
  return Sandbox(layerDir, std::move(net), std::move(mnt));
}

bool Sandbox::Unsupported(const utils::Error& error) {
  return error.Phrase() == unsupportedPhrase && error.Unwrap() != nullptr;
}

Child Sandbox::Spawn(const SpawnOptions& launch) const {
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = sandboxEnvironment(BinDir(), launch.env);
  std::vector<char*> argvp = pointers(argv);
  std::vector<char*> envp = pointers(env);
  utils::Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int in = launch.stdinFd >= 0 ? launch.stdinFd : devnull.Get();
  int out = launch.stdoutFd >= 0 ? launch.stdoutFd : devnull.Get();
  int err = launch.stderrFd >= 0 ? launch.stderrFd : devnull.Get();

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only system calls from here on: the parent may have had other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setns(netns_.Get(), CLONE_NEWNET) != 0 || ::setns(mntns_.Get(), CLONE_NEWNS) != 0) ::_exit(126);
    if (::chdir("/") != 0) ::_exit(126);
    if (launch.controllingTerminal >= 0) {
      ::setsid();
      ::ioctl(launch.controllingTerminal, TIOCSCTTY, 0);
    } else if (launch.ownProcessGroup) {
      ::setpgid(0, 0);
    }
    // A clean signal state: nothing blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD, SIGTTOU, SIGTTIN}) ::signal(sig, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argvp[0], argvp.data(), envp.data());
    const char msg[] = "sandbox: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  auto child = Child::Adopt(pid);
  if (!child) throw std::runtime_error(child.error().Text());
  return std::move(*child);
}

std::optional<std::string> Sandbox::inside(const std::function<int(int out)>& work) const {
  auto end = testing::RunForked([&](utils::Fd& out) {
    if (::setns(netns_.Get(), CLONE_NEWNET) != 0 || ::setns(mntns_.Get(), CLONE_NEWNS) != 0) return 126;
    return work(out.Get());
  });
  if (!end || !end->exit.Success()) return std::nullopt;
  return std::move(end->report);
}

std::optional<std::string> Sandbox::ReadFile(const std::string& path) const {
  return inside([&](int out) {
    utils::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    return file && utils::ReadAll(file.Get(), text) && utils::WriteAll(out, text) ? 0 : 1;
  });
}

bool Sandbox::WriteFile(const std::string& path, std::string_view content) const {
  return inside([&](int) {
           utils::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
           return file && utils::WriteAll(file.Get(), content) ? 0 : 1;
         })
      .has_value();
}

bool Sandbox::RemoveFile(const std::string& path) const {
  return inside([&](int) { return ::unlink(path.c_str()) == 0 ? 0 : 1; }).has_value();
}

std::optional<std::vector<std::string>> Sandbox::ListDir(const std::string& path) const {
  auto out = inside([&](int fd) {
    std::error_code ec;
    std::string names;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      names += it->path().filename().string() + "\n";
    }
    return !ec && utils::WriteAll(fd, names) ? 0 : 1;
  });
  if (!out) return std::nullopt;
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t nl; (nl = out->find('\n', start)) != std::string::npos; start = nl + 1) {
    names.push_back(out->substr(start, nl - start));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ProgramResult RunProgram(const Sandbox& sandbox, std::vector<std::string> argv, std::vector<std::string> env,
                         milliseconds timeout) {
  if (!argv.empty() && argv[0].find('/') == std::string::npos) argv[0] = sandbox.BinDir() + "/" + argv[0];
  utils::Fd out(::memfd_create("out", MFD_CLOEXEC));
  utils::Fd err(::memfd_create("err", MFD_CLOEXEC));
  if (!out || !err) fail("memfd_create");
  SpawnOptions launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.stdoutFd = out.Get();
  launch.stderrFd = err.Get();
  // A group of its own, so that a program killed for its time takes what it
  // started along.
  launch.ownProcessGroup = true;
  Child child = sandbox.Spawn(launch);
  ProgramResult r;
  auto ended = child.Wait(timeout);
  if (!ended) {
    ::kill(-child.Pid(), SIGKILL);
    ended = child.Wait(milliseconds(5000));
  }
  r.exit = ended.value_or(Exit{});
  r.out = testing::ReadFromStart(out.Get());
  r.err = testing::ReadFromStart(err.Get());
  return r;
}

ShellResult SandboxShell(const Sandbox& sandbox, const std::string& script) {
  utils::Fd out(::memfd_create("shell", MFD_CLOEXEC));
  SpawnOptions launch;
  launch.argv = {"/bin/sh", "-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + script};
  launch.stdoutFd = out.Get();
  launch.stderrFd = out.Get();
  Child child = sandbox.Spawn(launch);
  ShellResult r;
  r.exit = child.Wait(milliseconds(30000)).value_or(Exit{});
  r.out = testing::ReadFromStart(out.Get());
  return r;
}

bool OutputReader::Pump(milliseconds timeout) {
  if (closed_) return false;
  struct pollfd p{fd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return true;
  // The descriptor does not block: EAGAIN means all there is has been read.
  if (!utils::ReadAll(fd_.Get(), text_) && errno == EAGAIN) return true;
  // End of a pipe, or EIO from a terminal whose other side is gone.
  closed_ = true;
  return false;
}

Session::Session(const Sandbox& sandbox, std::vector<std::string> argv, Mode mode, std::string_view input,
                 bool closeInput, std::vector<std::string> env)
    : mode_(mode) {
  // A program that ended before all its input was written (an interrupt ends
  // a run at its prompt) must not end the test with SIGPIPE: the write fails.
  ::signal(SIGPIPE, SIG_IGN);
  errors_ = utils::Fd(::memfd_create("stderr", MFD_CLOEXEC));
  if (!errors_) fail("memfd_create");
  SpawnOptions launch;
  launch.argv = std::move(argv);
  launch.env = std::move(env);
  launch.stderrFd = errors_.Get();
  if (mode != Mode::Terminal) {
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    ::fcntl(outRead.Get(), F_SETFL, O_NONBLOCK);
    if (mode == Mode::Pipes) launch.stdinFd = inRead.Get();
    launch.stdoutFd = outWrite.Get();
    started_ = Clock::now();
    child_ = sandbox.Spawn(launch);
    if (mode == Mode::Pipes) input_ = std::move(inWrite);
    output_.emplace(std::move(outRead));
  } else {
    int master, slave;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    terminal_ = utils::Fd(slave);
    launch.stdinFd = slave;
    launch.stdoutFd = slave;
    launch.controllingTerminal = slave;
    launch.env.push_back("TERM=xterm");
    started_ = Clock::now();
    child_ = sandbox.Spawn(launch);
    input_ = utils::Fd(::dup(master));
    output_.emplace(utils::Fd(master));
  }
  if (!input.empty()) Write(input);
  if (closeInput) CloseInput();
}

Session::~Session() = default;

void Session::Write(std::string_view text) {
  if (!input_) return;
  if (mode_ != Mode::Terminal) {
    (void)utils::WriteAll(input_.Get(), text);
    return;
  }
  // The master side is non-blocking; the terminal takes a line at a time.
  while (!text.empty()) {
    ssize_t n = ::write(input_.Get(), text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      output_->Pump(milliseconds(5));
    }
  }
}

void Session::CloseInput() {
  if (mode_ != Mode::Terminal) input_.Reset();
}

std::string Session::Output() const {
  std::string text = output_->Text();
  if (mode_ == Mode::Terminal) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += text[i];
    }
    return out;
  }
  return text;
}

bool Session::WaitFor(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string out = Output();
    if (auto pos = out.find(text, matched_); pos != std::string::npos) {
      matched_ = pos + text.size();
      return true;
    }
    if (output_->Closed() || Clock::now() >= deadline) return false;
    if (!child_.Running() || child_.Poll()) {
      // The program has ended: what it wrote is all there is.
      output_->Pump(milliseconds(0));
      out = Output();
      if (auto pos = out.find(text, matched_); pos != std::string::npos) {
        matched_ = pos + text.size();
        return true;
      }
      return false;
    }
    output_->Pump(milliseconds(20));
  }
}

Exit Session::Wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::optional<Exit> e;
  while (!(e = child_.Poll())) {
    if (Clock::now() >= deadline) {
      child_.Signal(SIGKILL);
      e = child_.Wait(milliseconds(5000));
      break;
    }
    struct pollfd p[2] = {{child_.PidFd(), POLLIN, 0}, {output_->Get(), POLLIN, 0}};
    ::poll(p, output_->Closed() ? 1 : 2, 50);
    if (!output_->Closed() && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) output_->Pump(milliseconds(0));
  }
  // Drain: a pipe up to its end, a terminal (whose slave side stays open here)
  // up to what is buffered.
  if (mode_ == Mode::Terminal) {
    output_->Pump(milliseconds(0));
  } else {
    auto drainUntil = Clock::now() + milliseconds(2000);
    while (!output_->Closed() && Clock::now() < drainUntil) output_->Pump(milliseconds(50));
  }
  return e.value_or(Exit{});
}

std::string Session::ErrorOutput() const { return testing::ReadFromStart(errors_.Get()); }

bool Session::TerminalEchoes() const {
  struct termios t{};
  if (!terminal_ || ::tcgetattr(terminal_.Get(), &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

}  // namespace kelvora::e2e

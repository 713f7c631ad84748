#include "e2e/machine.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kelvora::e2e {
namespace {

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  try {
    return testing::ReadWholeFile(path);
  } catch (const std::exception&) {
    return "";
  }
}

// Runs a program of the build outside the sandbox and waits for it.
bool runHere(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string cpuinfo(int processors) {
  std::string out;
  for (int i = 0; i < processors; ++i) {
    out += "processor\t: " + std::to_string(i) +
           "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
           "model name\t: Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz\ncpu MHz\t\t: 1992.000\n"
           "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov\n\n";
  }
  return out;
}

}  // namespace

std::string FixtureCPUInfo(int processors) { return cpuinfo(processors); }

Machine::Machine(const Programs& programs, MachineOptions options)
    : programs_(programs), options_(std::move(options)) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelvora-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // mkdtemp makes it 0700: what the service records (the key among it) is for
  // root alone.
  layer_ = tmpl;
  try {
    build();
  } catch (...) {
    // No destructor runs for a constructor that throws.
    std::error_code ec;
    fs::remove_all(layer_, ec);
    throw;
  }
}

void Machine::build() {
  // The service certificate, from a CA that only this machine's sandbox trusts.
  std::vector<std::string> make = {programs_.standIn, "make-certs", Path("certs")};
  make.insert(make.end(), options_.serviceNames.begin(), options_.serviceNames.end());
  make.push_back("127.0.0.1");
  fs::create_directories(Path("certs"));
  if (!runHere(make)) throw std::runtime_error("ai_stand_in make-certs failed");
  std::string ca = readFile(Path("certs/ca.pem"));
  writeFile(Path("etc/ssl/certs/ca-certificates.crt"), ca);
  // Other systems keep the bundle elsewhere; where the machine has one of
  // these, the sandbox's copy replaces it too.
  for (const char* other : {"pki/tls/certs/ca-bundle.crt", "ssl/ca-bundle.pem", "ssl/cert.pem"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(std::string("/etc/") + other, ec))) writeFile(Path(std::string("etc/") + other), ca);
  }

  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1";
  for (const auto& name : options_.serviceNames) {
    if (name != "localhost") hosts += " " + name;
  }
  writeFile(Path("etc/hosts"), hosts + "\n");
  // Names are looked up in /etc/hosts alone: no resolver daemon of the machine
  // is asked.
  writeFile(Path("etc/nsswitch.conf"),
            "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\n"
            "protocols: files\nservices: files\n");
  if (options_.tlpConf) writeFile(Path("etc/tlp.conf"), *options_.tlpConf);
  if (options_.fixtureInventory) writeInventory();
  writeStandIns();
  writeFile(Path("calls.log"), "");
}

Machine::~Machine() {
  std::error_code ec;
  fs::remove_all(layer_, ec);
}

void Machine::WriteLayerFile(const std::string& rel, const std::string& content) const { writeFile(Path(rel), content); }

void Machine::writeInventory() const {
  writeFile(Path("etc/os-release"),
            "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
            "VERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n");
  writeFile(Path("proc/cpuinfo"), cpuinfo(8));
  writeFile(Path("proc/meminfo"),
            "MemTotal:       16318464 kB\nMemFree:         8123456 kB\nMemAvailable:   12345678 kB\n"
            "Buffers:          234567 kB\nSwapTotal:       2097148 kB\nSwapFree:        1048574 kB\n");
  writeFile(Path("proc/version"),
            "Linux version 6.8.0-45-generic (buildd@lcy02-amd64-075) (x86_64-linux-gnu-gcc-13 (Ubuntu "
            "13.2.0-23ubuntu4) 13.2.0, GNU ld (GNU Binutils for Ubuntu) 2.42) #45-Ubuntu SMP PREEMPT_DYNAMIC "
            "Fri Aug 30 12:02:04 UTC 2024\n");
  writeFile(Path("proc/sys/kernel/osrelease"), "6.8.0-45-generic\n");
  writeFile(Path("proc/cmdline"), "BOOT_IMAGE=/vmlinuz-6.8.0-45-generic root=/dev/sda2 ro quiet splash\n");
  writeFile(Path("proc/partitions"),
            "major minor  #blocks  name\n\n   8        0  500107608 sda\n   8        1     524288 sda1\n"
            "   8        2  499581952 sda2\n   7        0      56508 loop0\n");
  const std::string bat = "sys/class/power_supply/BAT0/";
  for (auto [file, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"status", "Discharging"},
           {"capacity", "87"},
           {"energy_full", "52000000"},
           {"energy_now", "45240000"},
           {"power_now", "7800000"},
           {"energy_full_design", "57000000"},
           {"cycle_count", "142"},
           {"manufacturer", "SMP"},
           {"model_name", "5B10W13930"},
           {"technology", "Li-poly"}}) {
    writeFile(Path(bat + file), std::string(value) + "\n");
  }
  writeFile(Path("sys/class/power_supply/AC/online"), "0\n");
  writeFile(Path("sys/class/dmi/id/chassis_type"), "10\n");
  writeFile(Path("sys/class/dmi/id/sys_vendor"), "LENOVO\n");
  writeFile(Path("sys/class/dmi/id/product_name"), "20QDCTO1WW\n");
  writeFile(Path("sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "powersave\n");
  writeFile(Path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), "4600000\n");
  writeFile(Path("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq"), "400000\n");
  writeFile(Path("sys/block/sda/queue/rotational"), "0\n");
  writeFile(Path("sys/block/sda/device/model"), "Samsung SSD 860  \n");
}

void Machine::writeStandIns() const {
  const std::string log = Path("calls.log");
  auto standIn = [&](const std::string& name, const std::string& body) {
    // Builtins only, so each call is exactly one process.
    std::string script = "printf '%s\\n' \"" + name + " $*\" >> '" + log + "'\n" + body;
    testing::WriteStandInCommand(Path("pkg"), name, script);
  };
  standIn("tlp",
          "case \"$1\" in\n"
          "  --version) echo 'TLP 1.6.1' ;;\n"
          "  start) echo 'TLP started in battery mode (auto).' ;;\n"
          "esac\nexit 0");
  standIn("systemctl",
          "case \"$1\" in\n"
          "  is-active) echo active ;;\n"
          "esac\nexit 0");
  standIn("lsb_release",
          "case \"$1\" in\n"
          "  -si) echo Ubuntu ;;\n"
          "  -sr) echo 22.04 ;;\n"
          "esac\nexit 0");
  // Installing puts the TLP stand-in on PATH.
  const std::string install = "/bin/cp '" + Path("pkg/tlp") + "' '" + Path("bin/tlp") + "'";
  for (auto [manager, verb] : std::initializer_list<std::pair<const char*, const char*>>{
           {"apt", "install"}, {"dnf", "install"}, {"yum", "install"}, {"zypper", "install"}, {"pacman", "-S"},
           {"apk", "add"}}) {
    standIn(manager, std::string("[ \"$1\" = ") + verb + " ] && " + install + "\nexit 0");
  }
  fs::create_directories(Path("bin"));
  for (const char* name : {"systemctl", "lsb_release", "apt", "dnf", "yum", "zypper", "pacman", "apk"}) {
    fs::copy_file(Path(std::string("pkg/") + name), Path(std::string("bin/") + name),
                  fs::copy_options::overwrite_existing);
  }
  if (options_.tlpInstalled) fs::copy_file(Path("pkg/tlp"), Path("bin/tlp"), fs::copy_options::overwrite_existing);
}

void Machine::RemoveTLPCommand() const {
  std::error_code ec;
  fs::remove(Path("bin/tlp"), ec);
}

std::vector<std::string> Machine::Calls() const {
  std::vector<std::string> calls;
  std::string text = readFile(Path("calls.log"));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    calls.push_back(text.substr(start, nl - start));
  }
  return calls;
}

void Machine::ClearCalls() const { writeFile(Path("calls.log"), ""); }

HostSnapshot::HostSnapshot() {
  auto record = [&](const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      entries_[path] = "absent";
      return;
    }
    std::string id = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      try {
        id += " " + std::to_string(std::hash<std::string>{}(testing::ReadWholeFile(path)));
      } catch (const std::exception&) {
      }
    }
    entries_[path] = id;
  };
  for (const char* path : {"/etc/tlp.conf", "/etc/default/tlp", "/etc/hosts", "/etc/os-release", "/etc/nsswitch.conf",
                           "/etc/ssl/certs/ca-certificates.crt"}) {
    record(path);
  }
  // Every TLP file and backup, wherever the binary could have put one.
  for (const char* dir : {"/etc", "/etc/default"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("tlp")) record(it->path().string());
    }
  }
}

std::string HostSnapshot::ChangesSince(const HostSnapshot& before) const {
  std::string changes;
  for (const auto& [path, id] : entries_) {
    auto old = before.entries_.find(path);
    if (old == before.entries_.end()) {
      changes += path + " appeared; ";
    } else if (old->second != id) {
      changes += path + " changed; ";
    }
  }
  for (const auto& [path, id] : before.entries_) {
    if (!entries_.contains(path)) changes += path + " vanished; ";
  }
  return changes;
}

Service::Service(const Sandbox& sandbox, const Machine& machine, const ServiceOptions& service)
    : dir_(machine.Path(service.name)) {
  fs::create_directories(dir_);
  std::error_code ec;
  fs::remove(dir_ + "/ready", ec);
  ClearRecord();
  log_ = Fd(::open((dir_ + "/service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions launch;
  launch.argv = {service.program.empty() ? machine.Tools().standIn : service.program, "serve"};
  for (const auto& address : service.listen) {
    launch.argv.push_back("--listen");
    launch.argv.push_back(address);
  }
  for (const std::string& arg :
       {std::string("--tls-cert"), machine.Path("certs/server.pem"), std::string("--tls-key"),
        machine.Path("certs/server.key"), std::string("--record"), dir_ + "/requests.jsonl",
        std::string("--ready-file"), dir_ + "/ready", std::string("--scenario"), service.scenario}) {
    launch.argv.push_back(arg);
  }
  launch.stdoutFd = log_.Get();
  launch.stderrFd = log_.Get();
  launch.ownProcessGroup = true;
  child_ = sandbox.Spawn(launch);
  ready_ = WaitUntil([&] { return fs::exists(dir_ + "/ready") || !child_.Running() || child_.Poll(); },
                     milliseconds(10000)) &&
           fs::exists(dir_ + "/ready");
}

Service::~Service() {
  child_.Signal(SIGTERM);
  if (!child_.Wait(milliseconds(2000))) child_.Signal(SIGKILL);
}

std::string Service::Log() const { return readFile(dir_ + "/service.log"); }

std::vector<Request> Service::Requests() const {
  std::vector<Request> out;
  std::string text = readFile(dir_ + "/requests.jsonl");
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    Request r;
    r.conn = j.value("conn", 0);
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.body = j.value("body", "");
    if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
      for (auto& [name, value] : h->items()) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lower] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

int Service::Connections() const {
  std::vector<int> seen;
  for (const auto& r : Requests()) {
    if (std::find(seen.begin(), seen.end(), r.conn) == seen.end()) seen.push_back(r.conn);
  }
  return static_cast<int>(seen.size());
}

void Service::ClearRecord() const { writeFile(dir_ + "/requests.jsonl", ""); }

std::string Answers::Text() const {
  std::string text;
  auto line = [&](const std::string& s) { text += s + "\n"; };
  if (installation) line(*installation);
  for (const auto& p : preferences) line(p);
  line(provider);
  for (const auto& q : providerQuestions) line(q);
  line(key);
  line(review);
  return text;
}

}  // namespace kelvora::e2e

#include "support/sandbox/machine.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/ai_service/stand_in_service.h"
#include "support/laptop.h"
#include "utils/files.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace kelvora::e2e {

Programs BuiltPrograms() { return {KELVORA_E2E_KELVORA, KELVORA_E2E_STAND_IN, KELVORA_E2E_KELVORA_TEST_BED}; }

namespace {

// Whether `release` ("1.6.1") is 1.7 or later, the first releases that know
// --version.
bool knowsVersionCommand(const std::string& release) {
  int major = 0, minor = 0;
  if (std::sscanf(release.c_str(), "%d.%d", &major, &minor) != 2) return true;
  return major > 1 || (major == 1 && minor >= 7);
}

// What `tlp --version` of `release` does, as shell commands.
std::string versionAnswer(const std::string& release) {
  if (knowsVersionCommand(release)) return "echo 'TLP version " + release + "'";
  // TLP 1.5 and 1.6 take it for an unknown command.
  return "echo 'Error: unknown command \"--version\".' >&2\n"
         "    echo 'Usage: tlp start|true|bat|false|ac|usb|bayoff|chargeonce|discharge|setcharge|fullcharge|"
         "recalibrate|diskid' >&2\n"
         "    exit 3";
}

}  // namespace

Machine::Machine(const Programs& programs, MachineOptions options)
    : programs_(programs), options_(std::move(options)) {
  // The layer is made by mkdtemp, so 0700: what the service records (the key
  // among it) is for root alone.
  build();
}

void Machine::build() {
  // The service certificate, from a CA that only this machine's sandbox trusts.
  std::vector<std::string> names = options_.serviceNames;
  names.push_back("127.0.0.1");
  fs::create_directories(Path("certs"));
  if (auto made = testing::MakeCerts(Path("certs"), names); !made) {
    throw std::runtime_error("make the test certificates: " + made.error().Text());
  }
  std::string ca = testing::ReadWholeFile(Path("certs/ca.pem"));
  layer_.WriteFile("etc/ssl/certs/ca-certificates.crt", ca);
  // Other systems keep the bundle elsewhere; where the machine has one of
  // these, the sandbox's copy replaces it too.
  for (const char* other : {"pki/tls/certs/ca-bundle.crt", "ssl/ca-bundle.pem", "ssl/cert.pem"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(std::string("/etc/") + other, ec))) layer_.WriteFile(std::string("etc/") + other, ca);
  }

  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1";
  for (const auto& name : options_.serviceNames) {
    if (name != "localhost") hosts += " " + name;
  }
  layer_.WriteFile("etc/hosts", hosts + "\n");
  // Names are looked up in /etc/hosts alone: no resolver daemon of the machine
  // is asked.
  layer_.WriteFile("etc/nsswitch.conf",
                   "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\n"
                   "protocols: files\nservices: files\n");
  if (options_.tlpConf) layer_.WriteFile("etc/tlp.conf", *options_.tlpConf);
  if (options_.tlpFuncBase) {
    layer_.WriteFile("usr/share/tlp/tlp-func-base",
                     "#!/bin/sh\n# tlp - Base Functions\n\n"
                     "# ----------------------------------------------------------------------------\n"
                     "# Constants\n\nreadonly TLPVER=\"" + options_.tlpRelease + "\"\n\n"
                     "readonly RUNDIR=/run/tlp\nreadonly VARDIR=/var/lib/tlp\n");
  }
  if (options_.fixtureInventory) testing::WriteLaptop(layer_);
  writeStandIns();
  if (!options_.realTLP.empty()) writeRealTLP();
  SetActiveUnits({"tlp"});
  SetEnabledUnits({"tlp"});
  layer_.WriteFile("calls.log", "");
}

void Machine::WriteLayerFile(const std::string& rel, const std::string& content) const { layer_.WriteFile(rel, content); }

void Machine::writeStandIns() const {
  const std::string log = Path("calls.log");
  auto standIn = [&](const std::string& name, const std::string& body) {
    // Builtins only, so each call is exactly one process.
    std::string script = "printf '%s\\n' \"" + name + " $*\" >> '" + log + "'\n" + keyVariablesCheck(name) + body;
    testing::WriteStandInCommand(Path("pkg"), name, script);
  };
  writeTLPStandIn(options_.tlpRelease);
  // tlp-stat -c lists the settings of the TLP file the way TLP's reader
  // prints them; tlp-stat-extra, when the test writes one, is printed after
  // them, as lines of a later file win.
  standIn("tlp-stat",
          "[ \"$1\" = -c ] || exit 0\n"
          "echo '--- TLP --------------------------------------------'\n"
          "echo\necho '+++ Configured Settings:'\n"
          + testing::TLPStatConfiguredSettings() +
          "[ -f '" + Path("tlp-stat-extra") + "' ] && while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" +
              Path("tlp-stat-extra") + "'\n"
          "exit 0");
  // is-active answers for each unit named, as systemctl does: "active" for
  // those listed in active-units, "inactive" for the rest, and status 0 only
  // when one of them is active.
  standIn("systemctl",
          "case \"$1\" in\n"
          "  is-active)\n"
          "    shift; rc=3; read -r active < '" + Path("active-units") + "'\n"
          "    for unit in \"$@\"; do\n"
          "      case \" $active \" in *\" $unit \"*) echo active; rc=0 ;; *) echo inactive ;; esac\n"
          "    done\n"
          "    exit $rc ;;\n"
          "  is-enabled)\n"
          "    shift; rc=1; read -r enabled < '" + Path("enabled-units") + "'\n"
          "    for unit in \"$@\"; do\n"
          "      case \" $enabled \" in *\" $unit \"*) echo enabled; rc=0 ;; *) echo disabled ;; esac\n"
          "    done\n"
          "    exit $rc ;;\n"
          "esac\nexit 0");
  standIn("lsb_release",
          "case \"$1\" in\n"
          "  -si) echo Ubuntu ;;\n"
          "  -sr) echo 24.04 ;;\n"
          "esac\nexit 0");
  // Installing puts the TLP stand-in on PATH.
  const std::string install = "/bin/cp '" + Path("pkg/tlp") + "' '" + Path("bin/tlp") + "' && /bin/cp '" +
                              Path("pkg/tlp-stat") + "' '" + Path("bin/tlp-stat") + "'";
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
  if (options_.tlpInstalled) {
    fs::copy_file(Path("pkg/tlp"), Path("bin/tlp"), fs::copy_options::overwrite_existing);
    fs::copy_file(Path("pkg/tlp-stat"), Path("bin/tlp-stat"), fs::copy_options::overwrite_existing);
  }
}

void Machine::writeTLPStandIn(const std::string& release) const {
  const std::string log = Path("calls.log");
  testing::WriteStandInCommand(Path("pkg"), "tlp",
                               "printf '%s\\n' \"tlp $*\" >> '" + log + "'\n" + keyVariablesCheck("tlp") +
                               "case \"$1\" in\n"
                               "  --version) " + versionAnswer(release) + " ;;\n"
                               "  start) echo 'TLP started in battery mode (auto).' ;;\n"
                               "esac\nexit 0");
}

void Machine::SetTLPRelease(const std::string& release) const {
  writeTLPStandIn(release);
  if (fs::exists(Path("bin/tlp"))) fs::copy_file(Path("pkg/tlp"), Path("bin/tlp"), fs::copy_options::overwrite_existing);
}

void Machine::SetEnabledUnits(const std::vector<std::string>& units) const {
  std::string line;
  for (const std::string& unit : units) line += (line.empty() ? "" : " ") + unit;
  layer_.WriteFile("enabled-units", line + "\n");
}

void Machine::SetActiveUnits(const std::vector<std::string>& units) const {
  std::string line;
  for (const std::string& unit : units) line += (line.empty() ? "" : " ") + unit;
  layer_.WriteFile("active-units", line + "\n");
}

void Machine::RemoveTLPCommand() const {
  std::error_code ec;
  fs::remove(Path("bin/tlp"), ec);
  fs::remove(Path("bin/tlp-stat"), ec);
}

std::vector<std::string> Machine::Calls() const {
  std::vector<std::string> calls;
  std::string text = testing::ReadFileOrEmpty(Path("calls.log"));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    calls.push_back(text.substr(start, nl - start));
  }
  return calls;
}

void Machine::ClearCalls() const {
  layer_.WriteFile("calls.log", "");
  layer_.WriteFile("key-variables.log", "");
}

std::string Machine::keyVariablesCheck(const std::string& name) const {
  std::string set;
  for (const char* variable : {"KELVORA_API_KEY", "GROQ_API_KEY", "OPENROUTER_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    set += std::string("${") + variable + "+x}";
  }
  return "[ -n \"" + set + "\" ] && printf '%s\\n' \"" + name + " $*\" >> '" + Path("key-variables.log") + "'\n";
}

std::vector<std::string> Machine::CallsWithKeyVariables() const {
  std::vector<std::string> calls;
  utils::ForEachLine(testing::ReadFileOrEmpty(Path("key-variables.log")),
                     [&](std::string_view line) { calls.emplace_back(line); });
  return calls;
}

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
      if (auto content = utils::ReadFileContent(path)) {
        id += ' ';
        id += std::to_string(std::hash<std::string>{}(*content));
      }
    }
    entries_[path] = id;
  };
  for (const char* path : {"/etc/tlp.conf", "/etc/default/tlp", "/etc/hosts", "/etc/os-release", "/etc/nsswitch.conf",
                           "/etc/ssl/certs/ca-certificates.crt", "/run/tlp", "/var/lib/tlp", "/var/lib/kelvora",
                           "/var/lib/kelvora/measurements"}) {
    record(path);
  }
  // The machine's own power settings, as the kernel gives them (their times
  // mean nothing): those TLP writes, wherever the machine has them.
  auto recordKernel = [&](const std::string& path) {
    auto content = utils::ReadFileContent(path);
    entries_[path] = content ? "kernel " + *content : "absent";
  };
  for (const char* path : {"/proc/sys/vm/laptop_mode", "/proc/sys/vm/dirty_writeback_centisecs",
                           "/proc/sys/vm/dirty_expire_centisecs", "/proc/sys/vm/dirty_ratio",
                           "/proc/sys/vm/dirty_background_ratio", "/proc/sys/kernel/nmi_watchdog",
                           "/sys/module/pcie_aspm/parameters/policy", "/sys/firmware/acpi/platform_profile",
                           "/sys/devices/system/cpu/intel_pstate/status", "/sys/devices/system/cpu/amd_pstate/status",
                           "/sys/devices/system/cpu/intel_pstate/no_turbo", "/sys/devices/system/cpu/cpufreq/boost"}) {
    recordKernel(path);
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> perDevice = {
      {"/sys/devices/system/cpu",
       {"cpufreq/scaling_governor", "cpufreq/energy_performance_preference", "cpufreq/scaling_min_freq",
        "cpufreq/scaling_max_freq"}},
      {"/sys/class/power_supply", {"charge_control_start_threshold", "charge_control_end_threshold"}}};
  for (const auto& [dir, names] : perDevice) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      for (const std::string& name : names) {
        std::string path = it->path().string() + "/" + name;
        if (fs::exists(path)) recordKernel(path);
      }
    }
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

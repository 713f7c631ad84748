// The fixture machine with TLP's own programs (machine.h, RealTLP).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/sandbox/machine.h"
#include "support/laptop.h"

namespace fs = std::filesystem;

namespace kelvora::e2e {
namespace {

// The programs of the package, each on PATH under its own name.
const std::vector<std::string> packagePrograms = {"usr/sbin/tlp",       "usr/bin/tlp-stat",   "usr/bin/bluetooth",
                                                  "usr/bin/nfc",        "usr/bin/wifi",       "usr/bin/wwan",
                                                  "usr/bin/run-on-ac",  "usr/bin/run-on-bat"};

// Where the machine's own tools are looked for.
const std::vector<std::string> toolDirs = {"/usr/bin", "/bin"};

// Returns the first match, so /usr/bin wins over /bin, or an empty text when neither has the tool.
// canonical() resolves links on the way, such as those through /etc/alternatives, so that the link
// made from the result does not depend on the /etc seen inside the sandbox.
std::string findTool(const std::string& name) {
  for (const std::string& dir : toolDirs) {
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return fs::canonical(path).string();
  }
  return "";
}

}  // namespace

// Only puts the path together and does not look whether it exists: "1.8" gives the directory
// 1.8/root below KELVORA_TLP_REFERENCE.
std::string TLPPackageRoot(const std::string& release) {
  return std::string(KELVORA_TLP_REFERENCE) + "/" + release + "/root";
}

MachineOptions RealTLPOptions(const std::string& release) {
  std::string root = TLPPackageRoot(release);
  // The package's tlp.conf serves as the sign that it was unpacked, and it is the file read next.
  if (!fs::is_regular_file(root + "/etc/tlp.conf")) {
    throw std::runtime_error("TLP " + release + "'s package is not unpacked in " + root +
                             ": run scripts/tlp-reference.sh " + KELVORA_TLP_REFERENCE);
  }
  // Everything else keeps its default, so the caller can still set onBattery, tlpDropIns or
  // tlpInstalled before making the Machine.
  MachineOptions options;
  options.realTLP = release;
  options.tlpConf = testing::ReadWholeFile(root + "/etc/tlp.conf");
  return options;
}

const std::vector<std::string>& RealTLPTools() {
  static const std::vector<std::string> tools = {
      // shells and interpreters
      "sh", "dash", "bash", "perl",
      // text
      "cat", "grep", "egrep", "sed", "awk", "cut", "tr", "printf", "echo", "sort", "uniq", "head", "tail", "wc", "tac",
      "od", "expr", "seq", "tee", "column", "fold", "paste", "join", "xargs", "zcat", "gzip",
      // files
      "ls", "rm", "rmdir", "mkdir", "touch", "cp", "mv", "ln", "chmod", "readlink", "realpath", "basename", "dirname",
      "mktemp", "stat", "find", "cmp", "flock", "test", "[",
      // the process and the machine, read only
      "id", "whoami", "date", "sleep", "timeout", "true", "false", "uname", "env", "printenv", "nproc", "getconf",
      "which", "ps", "pgrep", "tput",
  };
  return tools;
}

// A tool that TLP may call and that reaches hardware or services belongs here. systemctl is in
// neither list, so the script from writeStandIns() stays in place and its calls stay in calls.log.
const std::vector<std::string>& RealTLPStandIns() {
  static const std::vector<std::string> tools = {
      // disks
      "hdparm", "smartctl", "sync",
      // radios and network
      "iw", "iwconfig", "ethtool", "rfkill", "nmcli", "bluetoothctl", "hciconfig", "mmcli",
      // devices, modules, processor and firmware
      "udevadm", "modprobe", "modinfo", "insmod", "rmmod", "lsmod", "lspci", "lsusb", "setpci",
      "x86_energy_perf_policy", "cpupower", "dmidecode",
      // services and logs
      "logger", "journalctl", "gdbus", "busctl", "dbus-send", "initctl", "service", "invoke-rc.d", "update-rc.d",
      "sestatus", "shutdown", "poweroff", "reboot", "halt", "chvt",
  };
  return tools;
}

// Built once, at the first call, and the same for each machine. What depends on the options, such
// as the adapter's state, is added by writeRealTLP(). The keys start with "sys/" or "proc/sys/",
// while SysFile() and ProcSysFile() take the path without that part.
const std::map<std::string, std::string>& Machine::InitialSys() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> f;
    for (int cpu = 0; cpu < testing::LaptopProcessors; ++cpu) {
      std::string d = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
      f[d + "scaling_driver"] = "intel_pstate\n";
      f[d + "scaling_governor"] = "performance\n";
      f[d + "scaling_available_governors"] = "performance powersave\n";
      f[d + "energy_performance_preference"] = "balance_performance\n";
      f[d + "energy_performance_available_preferences"] =
          "default performance balance_performance balance_power power \n";
      // Frequencies are in kHz, so the range runs from 400 MHz to 4.7 GHz. The scaling limits
      // below start at the hardware limits, which means that a limit TLP sets shows as a
      // difference.
      f[d + "cpuinfo_min_freq"] = "400000\n";
      f[d + "cpuinfo_max_freq"] = "4700000\n";
      f[d + "scaling_min_freq"] = "400000\n";
      f[d + "scaling_max_freq"] = "4700000\n";
      f[d + "base_frequency"] = "2800000\n";
    }
    // The kernel gives a range of numbers counted from zero, so eight processors would read "0-7".
    f["sys/devices/system/cpu/online"] = "0-" + std::to_string(testing::LaptopProcessors - 1) + "\n";
    f["sys/devices/system/cpu/present"] = f["sys/devices/system/cpu/online"];
    f["sys/devices/system/cpu/possible"] = f["sys/devices/system/cpu/online"];
    // Some of these fit the frequencies above: 400000 is 8.5 percent of 4700000, rounded up to 9,
    // and from 0.4 to 4.7 GHz in steps of 100 MHz there are 44 states. Change them together.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"status", "active\n"}, {"min_perf_pct", "9\n"}, {"max_perf_pct", "100\n"}, {"no_turbo", "0\n"},
             {"hwp_dynamic_boost", "0\n"}, {"num_pstates", "44\n"}, {"turbo_pct", "40\n"}}) {
      f[std::string("sys/devices/system/cpu/intel_pstate/") + name] = value;
    }
    f["sys/firmware/acpi/platform_profile"] = "balanced\n";
    f["sys/firmware/acpi/platform_profile_choices"] = "low-power balanced performance\n";
    f["sys/module/pcie_aspm/parameters/policy"] = "[default] performance powersave powersupersave \n";
    // thinkpad_acpi's battery: thresholds as the firmware keeps them unset.
    f["sys/class/power_supply/BAT0/type"] = "Battery\n";
    f["sys/class/power_supply/BAT0/present"] = "1\n";
    f["sys/class/power_supply/BAT0/charge_control_start_threshold"] = "96\n";
    f["sys/class/power_supply/BAT0/charge_control_end_threshold"] = "100\n";
    f["sys/class/power_supply/AC/type"] = "Mains\n";
    f["sys/devices/platform/thinkpad_acpi/uevent"] = "DRIVER=thinkpad_acpi\n";
    // In a real /sys the class entry is a link to the device. Here both are plain files, so both
    // need the same text.
    for (const char* dmi : {"sys/devices/virtual/dmi/id/", "sys/class/dmi/id/"}) {
      f[std::string(dmi) + "product_version"] = "ThinkPad X13 Gen 2i\n";
    }
    f["sys/devices/virtual/dmi/id/sys_vendor"] = "LENOVO\n";
    f["sys/devices/virtual/dmi/id/product_name"] = "20XW004GUS\n";
    f["proc/sys/vm/laptop_mode"] = "0\n";
    f["proc/sys/vm/dirty_writeback_centisecs"] = "500\n";
    f["proc/sys/vm/dirty_expire_centisecs"] = "3000\n";
    f["proc/sys/vm/dirty_ratio"] = "20\n";
    f["proc/sys/vm/dirty_background_ratio"] = "10\n";
    f["proc/sys/kernel/nmi_watchdog"] = "1\n";
    return f;
  }();
  return files;
}

// Needs the pkg and bin directories that writeStandIns() made, and replaces some of the scripts in
// them.
void Machine::writeRealTLP() const {
  const std::string root = TLPPackageRoot(options_.realTLP);
  // Checked here as well because realTLP can be set without going through RealTLPOptions().
  if (!fs::is_directory(root + "/usr/share/tlp")) {
    throw std::runtime_error("TLP " + options_.realTLP + "'s package is not unpacked in " + root +
                             ": run scripts/tlp-reference.sh " + KELVORA_TLP_REFERENCE);
  }
  fs::create_directories(Path("usr/share"));
  // Copying creates the last directory but not its parents, hence the line before. Nothing is
  // overwritten: a file that is already there makes it throw, so tlpFuncBase has to stay off on
  // such a machine.
  fs::copy(root + "/usr/share/tlp", Path("usr/share/tlp"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(Path("etc/tlp.d"));
  for (const auto& [name, content] : options_.tlpDropIns) layer_.WriteFile("etc/tlp.d/" + name, content);

  for (const auto& [rel, content] : InitialSys()) layer_.WriteFile(rel, content);
  // The processor's flags name its hardware P-states with their energy
  // preference, and its energy bias.
  std::string cpuinfo = testing::LaptopCPUInfo();
  // Matches only where cmov is the last flag of its line. If the fixture's flags come to end
  // differently, the loop finds nothing and the processors stay without these features.
  const std::string flags = " cmov\n";
  // Covers the flags line of each processor. The new text has a blank after cmov instead of a
  // newline, so it is not found again.
  for (size_t at = 0; (at = cpuinfo.find(flags, at)) != std::string::npos; at += flags.size()) {
    cpuinfo.replace(at, flags.size(), " cmov epb hwp hwp_notify hwp_act_window hwp_epp hwp_pkg_req\n");
  }
  layer_.WriteFile("proc/cpuinfo", cpuinfo);
  // The adapter and the battery must tell the same story: on battery "0" goes with "Discharging",
  // otherwise "1" with "Not charging".
  layer_.WriteFile("sys/class/power_supply/AC/online", options_.onBattery ? "0\n" : "1\n");
  layer_.WriteFile("sys/class/power_supply/BAT0/status", options_.onBattery ? "Discharging\n" : "Not charging\n");

  // PATH: links to the harmless tools, recording stand-ins for the rest, and
  // the package's programs behind a record of their calls.
  const std::string bin = Path("bin");
  const std::string log = Path("calls.log");
  std::error_code ec;
  for (const std::string& tool : RealTLPTools()) {
    std::string target = findTool(tool);
    if (target.empty()) continue;  // not on this machine: TLP goes without it
    // create_symlink throws when the path is taken, so an earlier entry goes first. Having nothing
    // to remove is the usual case and no error.
    fs::remove(bin + "/" + tool, ec);
    fs::create_symlink(target, bin + "/" + tool);
  }
  for (const std::string& tool : RealTLPStandIns()) {
    // What TLP runs is kept apart from the calls of the binary, and what it
    // sends to the system log apart from that.
    std::string record = Path(tool == "logger" ? "syslog.log" : "tools.log");
    // The log comes into being with the first call, so a tool that was never run leaves no file
    // behind.
    layer_.WriteFile("bin/" + tool, "#!/bin/sh\nprintf '%s\\n' \"" + tool + " $*\" >> '" + record + "'\nexit 0\n",
                     0755);
  }
  // The package's programs are what an installation puts on PATH.
  for (const std::string& rel : packagePrograms) {
    std::string program = root + "/" + rel;
    // A program that this release's package does not have is left off PATH.
    if (!fs::exists(program)) continue;
    std::string name = fs::path(rel).filename().string();
    // `exec` puts the program in place of the shell, so its output and exit status reach the
    // caller unchanged. `"$@"` hands the arguments on one by one, while the record joins them. The
    // program runs from the unpacked package, which must therefore be reachable at the same path
    // inside the sandbox.
    testing::WriteStandInCommand(Path("pkg"), name,
                                 "printf '%s\\n' \"" + name + " $*\" >> '" + log + "'\nexec '" + program + "' \"$@\"");
    if (options_.tlpInstalled || (name != "tlp" && name != "tlp-stat")) {
      // Overwriting is needed because writeStandIns() may already have put its own `tlp` and
      // `tlp-stat` here.
      fs::copy_file(Path("pkg/" + name), bin + "/" + name, fs::copy_options::overwrite_existing);
    }
  }
}

std::vector<std::string> Machine::Syslog() const { return recordLines("syslog.log"); }
std::vector<std::string> Machine::ToolCalls() const { return recordLines("tools.log"); }

// A log that does not exist yet gives an empty list. As in Calls(), text after the last newline is
// left out.
std::vector<std::string> Machine::recordLines(const std::string& rel) const {
  std::vector<std::string> lines;
  std::string text = testing::ReadFileOrEmpty(Path(rel));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

SandboxOptions Machine::Sandboxing() const {
  SandboxOptions sandboxing;
  sandboxing.confined = !options_.realTLP.empty();
  return sandboxing;
}

// The files are plain ones, so the text is what was last written, with its newline:
// "performance\n" at the start for a governor. No kernel checks or reshapes it, and a policy
// written without brackets reads back without them.
std::optional<std::string> Machine::SysFile(const std::string& rel) const {
  std::string path = Path("sys/" + rel);
  if (!fs::is_regular_file(path)) return std::nullopt;
  return testing::ReadWholeFile(path);
}

std::optional<std::string> Machine::ProcSysFile(const std::string& rel) const {
  std::string path = Path("proc/sys/" + rel);
  // A directory gives nothing, just as a missing file does.
  if (!fs::is_regular_file(path)) return std::nullopt;
  return testing::ReadWholeFile(path);
}

}  // namespace kelvora::e2e

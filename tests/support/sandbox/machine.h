// The fixture machine of the end-to-end runs: a layer directory (see
// sandbox.h) holding the fixture laptop's /proc, /sys and /etc/os-release,
// /etc/tlp.conf, an /etc/hosts that sends the three built-in service names
// (and the custom one) to 127.0.0.1, the test CA as the trusted-roots bundle,
// and stand-in `tlp`, `systemctl` (with the units it calls active),
// `lsb_release` and package managers that record every call in calls.log. The
// package managers' install command puts the `tlp` stand-in on PATH, as a real
// installation would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox/sandbox.h"
#include "support/test_support.h"

namespace kelvora::e2e {

// The programs of the build that the runs use.
struct Programs {
  std::string kelvora;
  std::string standIn;  // the stand-in AI service
  // The test bed's build of kelvora, which takes shortened time limits
  // (support/time_limits.h).
  std::string kelvoraTestBed;
};
// Those of this build.
Programs BuiltPrograms();

inline constexpr const char* CustomEndpoint = "https://llm.internal.test:8443/v1/chat/completions";

// The /etc/tlp.conf the fixture machine starts with.
inline constexpr const char* InitialTLPConf =
    "# TLP settings of the fixture machine\n"
    "TLP_ENABLE=1\n"
    "CPU_SCALING_GOVERNOR_ON_AC=performance\n"
    "CPU_SCALING_GOVERNOR_ON_BAT=powersave\n";

struct MachineOptions {
  // The fixture laptop's /proc, /sys and /etc/os-release (support/laptop.h);
  // false keeps the machine's own (the try-out).
  bool fixtureInventory = true;
  bool tlpInstalled = true;
  // The TLP release the stand-in `tlp` is. It answers --version as that
  // release does: from 1.7 on "TLP version 1.10.2" (status 0); 1.5 and 1.6
  // know no --version and say so on standard error (status 3).
  std::string tlpRelease = "1.10.2";
  // Puts TLP's /usr/share/tlp/tlp-func-base in place, holding the release
  // line of tlpRelease (readonly TLPVER="1.10.2") as TLP's own does.
  bool tlpFuncBase = false;
  // TLP's own programs in place of the stand-in `tlp`: the release ("1.5",
  // "1.8" or "1.10") of a package that scripts/tlp-reference.sh unpacked.
  // Made with RealTLPOptions; see RealTLP below for what the machine holds.
  std::string realTLP;
  // Real TLP: the drop-ins of /etc/tlp.d, by file name (the directory is
  // there, empty, without them).
  std::map<std::string, std::string> tlpDropIns;
  // Real TLP: the adapter is offline and TLP applies its _ON_BAT settings;
  // otherwise the machine runs on AC.
  bool onBattery = false;
  // Content of /etc/tlp.conf; nothing: there is none (the machine's own TLP
  // files are hidden inside, see sandbox.h).
  std::optional<std::string> tlpConf = std::string(InitialTLPConf);
  // The service certificate is made for these names (and 127.0.0.1).
  std::vector<std::string> serviceNames = {"api.groq.com", "openrouter.ai", "generativelanguage.googleapis.com",
                                           "llm.internal.test", "localhost"};
};

// The options of a machine on which TLP `release`'s own programs run, with the
// package's own /etc/tlp.conf (the template that lists every setting, all
// commented out). Throws when the package is not unpacked, naming the command
// that fetches it.
MachineOptions RealTLPOptions(const std::string& release);
// Where the files of TLP `release`'s package are unpacked, as below /.
std::string TLPPackageRoot(const std::string& release);

// A machine with real TLP (MachineOptions::realTLP) holds, besides the
// fixture laptop:
//   - the package's /usr/share/tlp at /usr/share/tlp, and its programs (tlp,
//     tlp-stat, wifi, bluetooth, ...) on PATH: each call is recorded in
//     calls.log and goes on to the package's program (with tlpInstalled
//     false, tlp and tlp-stat come with the package managers' install);
//   - /etc/tlp.conf as given, an /etc/tlp.d with the drop-ins given, no
//     /etc/default/tlp;
//   - a confined sandbox (SandboxOptions::confined): a tmpfs at /run and at
//     /var/lib/tlp, where TLP keeps its state, and the fixture's own /proc/sys
//     and /sys, which TLP writes;
//   - on PATH only the harmless tools TLP runs (the shells, perl, the text and
//     file tools; RealTLPTools) as links to the machine's, and recording
//     stand-ins for every tool that would reach the machine's disks, radios,
//     modules, devices or services (RealTLPStandIns): they do nothing and
//     answer nothing. Tools whose presence alone changes what TLP does (other
//     power managers, laptop-mode-tools, tlp-rdw) are absent;
//   - a ThinkPad's kernel files as the kernel shapes them (InitialSys lists
//     them): thinkpad_acpi and the DMI product version "ThinkPad X13 Gen 2i";
//     the intel_pstate driver in active mode with the governors performance
//     (in effect) and powersave and the energy-performance preferences on
//     each processor, whose flags in /proc/cpuinfo name hwp_epp and epb; the
//     platform profile (balanced); the PCIe ASPM policy ([default]); BAT0
//     with thinkpad_acpi's charge_control_start/end_threshold (96, 100); the
//     adapter online unless onBattery; and /proc/sys's laptop mode,
//     dirty-page and NMI watchdog files.
// Afterwards SysFile and ProcSysFile give what TLP wrote there, ToolCalls
// the tools it ran and Syslog what it sent to the system log.
const std::vector<std::string>& RealTLPTools();
const std::vector<std::string>& RealTLPStandIns();

// The layer is a fresh directory, removed with the Machine.
class Machine {
 public:
  Machine(const Programs& programs, MachineOptions options = {});

  const std::string& Layer() const { return layer_.Root(); }
  const Programs& Tools() const { return programs_; }
  std::string Path(const std::string& rel) const { return layer_.Path(rel); }

  // Puts a file of the fixture inventory in place before the sandbox is made
  // (`rel` below the layer, e.g. "proc/cpuinfo").
  void WriteLayerFile(const std::string& rel, const std::string& content) const;
  void RemoveTLPCommand() const;
  // The stand-in `tlp` (on PATH or to be installed) of another release, as
  // MachineOptions::tlpRelease.
  void SetTLPRelease(const std::string& release) const;
  // The systemd units `systemctl is-active` calls active (at first: tlp).
  void SetActiveUnits(const std::vector<std::string>& units) const;
  // The units `systemctl is-enabled` calls enabled (at first: tlp); the
  // others are disabled.
  void SetEnabledUnits(const std::vector<std::string>& units) const;

  // The stand-in commands' calls so far, one "name args..." text each.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;
  // The calls of stand-ins that found a variable an API key comes in
  // (KELVORA_API_KEY, GROQ_API_KEY, ...) in their environment, as Calls()
  // names them.
  std::vector<std::string> CallsWithKeyVariables() const;

  // How the sandbox of this machine is to be made.
  SandboxOptions Sandboxing() const;
  // The fixture's kernel files as they are now (`rel` below /sys or
  // /proc/sys, such as "devices/system/cpu/cpu0/cpufreq/scaling_governor"):
  // what the programs inside wrote there. Nothing when there is no such file.
  std::optional<std::string> SysFile(const std::string& rel) const;
  std::optional<std::string> ProcSysFile(const std::string& rel) const;
  // Real TLP: the calls of the stand-ins for the machine's tools
  // (RealTLPStandIns but logger) that TLP ran, one "name args..." text each,
  // and the calls of `logger` (what TLP sends to the system log: its errors,
  // and its trace when TLP_DEBUG names them). Neither is among Calls(), which
  // holds the calls of tlp, tlp-stat and the machine's own stand-ins
  // (systemctl: TLP 1.8 asks it about power-profiles-daemon).
  std::vector<std::string> ToolCalls() const;
  std::vector<std::string> Syslog() const;
  // The kernel files of a real-TLP machine as it starts, `rel` (as SysFile's,
  // "proc/sys/..." for /proc/sys) -> content.
  static const std::map<std::string, std::string>& InitialSys();

 private:
  // The line of a stand-in's script that writes its call down when a key
  // variable reaches it.
  std::string keyVariablesCheck(const std::string& name) const;
  void build();
  void writeInventory() const;
  void writeStandIns() const;
  void writeTLPStandIn(const std::string& release) const;
  void writeRealTLP() const;
  std::vector<std::string> recordLines(const std::string& rel) const;
  testing::TempDir layer_;
  Programs programs_;
  MachineOptions options_;
};

// The machine's own TLP files, /etc/hosts and the files laid over them,
// Kelvora's measurements, and its power settings in /proc/sys and /sys (those
// TLP writes), as they are now: compared before and after a run to prove that
// it reached none of them.
class HostSnapshot {
 public:
  HostSnapshot();
  // Empty when nothing changed, else what did.
  std::string ChangesSince(const HostSnapshot& before) const;

 private:
  std::map<std::string, std::string> entries_;  // path -> identity and content digest
};

// Scripted answers of one run, one line each.
struct Answers {
  std::optional<std::string> installation;  // only asked when TLP is missing
  std::vector<std::string> preferences = {"", "", "", "", "", "y"};
  std::string provider = "1";
  std::vector<std::string> providerQuestions;  // model (2), endpoint and model (4)
  std::string key = "gsk-e2e-secret-4711";
  std::string review = "y";

  std::string Text() const;
};

}  // namespace kelvora::e2e

// The inspection's internal operations, each reading one source: the
// distribution steps behind DetectSystem and the gatherers behind
// GatherSystemInfo. They are declared here so that tests can drive each one
// against a fixture tree.
//
// `root` prefixes every fixed path ("/proc/cpuinfo" is read as root +
// "/proc/cpuinfo"); the program passes "" and only tests set it. Commands
// (lsb_release, the package-manager probes) are found on PATH.
//
// A gatherer that can fail returns its error, which GatherSystemInfo drops;
// the ones that have no error case return their record directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/info.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::system {

// Directories and files of the kernel that more than one reader looks at.
inline constexpr std::string_view CPUDir = "/sys/devices/system/cpu";
inline constexpr std::string_view PowerSupplyDir = "/sys/class/power_supply";
inline constexpr std::string_view ASPMPolicyPath = "/sys/module/pcie_aspm/parameters/policy";

// Distribution id and version from /etc/os-release. Succeeds only when a
// non-empty "ID" was found; Version is set even when it fails.
utils::Status detectFromOSRelease(Info& info, const std::string& root = "");
// Distribution id (lower-cased) and version from `lsb_release -si` / `-sr`.
utils::Status detectFromLSBRelease(Info& info);
// The package manager for a distribution id: the known-distribution table's
// when its command is on PATH (portage always), else the first of apt, dnf,
// yum, zypper, pacman, apk found on PATH, else the table's all the same, or
// "unknown" for an id outside it.
std::string detectPackageManager(std::string_view distro);

utils::Result<types::CPUInfo> gatherCPUInfo(const std::string& root = "");
utils::Result<types::MemoryInfo> gatherMemoryInfo(const std::string& root = "");
// "no battery found" when neither BAT0 nor BAT1 exists.
utils::Result<types::BatteryInfo> gatherBatteryInfo(const std::string& root = "");
types::PowerSupplyInfo gatherPowerSupplyInfo(const std::string& root = "");
types::KernelInfo gatherKernelInfo(const std::string& root = "");

types::HardwareInfo gatherHardwareInfo(const std::string& root = "");
// The SMBIOS chassis type name for a code; "Unknown" outside 1..29.
std::string getChassisType(int64_t chassisType);
// The whole block devices of /proc/partitions, in file order.
std::vector<types::StorageInfo> gatherStorageInfo(const std::string& root = "");

// What the kernel offers for the knobs TLP sets (CPU driver, governors,
// energy-performance preferences, platform profiles, ASPM policies, battery
// charge thresholds, Wi-Fi). A missing or unreadable file leaves its fact
// unknown.
types::PowerFacts gatherPowerFacts(const std::string& root = "");

// The machine's batteries in name order (BAT0 before BAT1): the supplies of
// type Battery that power the machine itself (a scope of Device is a
// peripheral's), without the empty bays and the supplies TLP passes over.
std::vector<std::string> machineBatteryNames(const std::string& root = "");
// A power supply that TLP passes over, wherever the text stands in its name:
// the batteries of mice, keyboards and game pads, chargers of smart batteries.
bool isIgnoredSupply(std::string_view name);

// The adapters that can power the machine, as TLP counts them when it decides
// between its AC and battery settings: the supplies it does not pass over
// (isIgnoredSupply) of type Mains, or of type USB whose active usb_type (the
// one in brackets, "C [PD] PD_PPS") is PD or PD_PPS, a Power Delivery source.
// An adapter whose online file is missing, unreadable or empty is passed over.
struct AdapterReading {
  std::vector<std::string> Online;  // the adapters whose online reads 1, in name order
  bool Reported = false;            // some adapter's online file reads
  // Whether the machine runs on mains: when some adapter is online; nothing
  // when no adapter tells.
  std::optional<bool> OnMains() const;
};
AdapterReading readAdapters(const std::string& root = "");

// The processors' time from the first line of /proc/stat, in clock ticks:
// the busy part and the whole (guest time is counted in user time already).
struct CPUTimes {
  uint64_t Busy = 0;
  uint64_t Total = 0;
};
// The measurement of the battery's draw reads them at its start and end.
std::optional<CPUTimes> ReadCPUTimes(const std::string& root = "");
// The share of the time between two readings that the processors were busy,
// in percent; nothing when no time passed.
std::optional<double> CPULoadBetween(const CPUTimes& from, const CPUTimes& to);

// The first line of a file as ReadFirstLine gives it, or nothing when the file
// is missing, unreadable or empty.
std::optional<std::string> firstLineOf(const std::string& path);

}  // namespace kelvora::system

#include "tlp/catalog.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "utils/text.h"

namespace kelvora::tlp {
namespace {

using Words = std::span<const std::string_view>;
using namespace releases;

constexpr int64_t unbounded = std::numeric_limits<int64_t>::max();


// The word sets, as TLP's template and documentation give them.
constexpr std::string_view zeroOne[] = {"0", "1"};
constexpr std::string_view yesNo[] = {"Y", "N"};
constexpr std::string_view autoSwitch[] = {"0", "1", "2"};
constexpr std::string_view profiles[] = {"PRF", "BAL", "SAV"};
// AC and BAT are the modes of 1.8 and older; later releases map them to PRF
// and BAL.
constexpr std::string_view defaultModes[] = {"AC", "BAT", "PRF", "BAL", "SAV"};
constexpr std::string_view powerSupplies[] = {"AC", "USB", "BAT"};
constexpr std::string_view opModes[] = {"active", "passive", "guided"};
constexpr std::string_view governors[] = {"conservative", "ondemand",    "userspace",
                                          "powersave",    "performance", "schedutil"};
// The kernel's energy-performance preferences, the older names TLP translates
// (balance-performance, normal, balance-power, powersave) and, as numbers, the
// HWP.EPP values 0 to 255.
constexpr std::string_view energyPolicies[] = {"performance", "balance_performance", "default", "balance_power",
                                               "power", "balance-performance", "normal", "balance-power",
                                               "powersave"};
// The policy names of x86_energy_perf_policy, which the parameter of 1.3 and
// earlier handed on; normal and powersave are its old names.
constexpr std::string_view epbPolicies[] = {"performance", "balance-performance", "default", "normal",
                                            "balance-power", "power", "powersave"};
// The kernel's platform profile names; which ones a machine offers depends on
// its firmware.
constexpr std::string_view platformProfiles[] = {"low-power", "cool", "quiet", "balanced", "balanced-performance",
                                                 "performance", "max-power"};
constexpr std::string_view sleepModes[] = {"s2idle", "shallow", "deep"};
constexpr std::string_view keepDisk[] = {"keep", "_"};
constexpr std::string_view diskClasses[] = {"sata", "ata", "usb", "ieee1394"};
constexpr std::string_view ioSchedulers[] = {"mq-deadline", "none", "kyber", "bfq",  "deadline",
                                             "cfq",         "noop", "keep",  "_"};
constexpr std::string_view linkPolicies[] = {"min_power", "med_power_with_dipm", "medium_power", "max_performance"};
constexpr std::string_view onAuto[] = {"on", "auto"};
constexpr std::string_view intelGPUProfiles[] = {"base", "power_saving"};
constexpr std::string_view dpmLevels[] = {"auto", "low", "high"};
constexpr std::string_view dpmStates[] = {"battery", "balanced", "performance"};
constexpr std::string_view radeonProfiles[] = {"low", "mid", "high", "auto", "default"};
// on and off; TLP also takes the numbers and letters of its early releases.
constexpr std::string_view wifiModes[] = {"on", "off", "0", "1", "2", "3", "4", "5", "6", "Y", "N"};
constexpr std::string_view aspmPolicies[] = {"default", "performance", "powersave", "powersupersave"};
constexpr std::string_view radios[] = {"bluetooth", "nfc", "wifi", "wwan"};

constexpr ValueSpec oneOf(Words words) { return {ValueKind::Word, words, 0, 0}; }
constexpr ValueSpec listOf(Words words) { return {ValueKind::WordList, words, 0, 0}; }
constexpr ValueSpec integer(int64_t min, int64_t max) { return {ValueKind::Integer, {}, min, max}; }
constexpr ValueSpec integers(int64_t min, int64_t max, Words words) {
  return {ValueKind::IntegerList, words, min, max};
}
constexpr ValueSpec names{ValueKind::Names, {}, 0, 0};
constexpr ValueSpec usbIDs{ValueKind::USBIDs, {}, 0, 0};
constexpr ValueSpec policyOrNumber{ValueKind::WordOrInteger, energyPolicies, 0, 255};

constexpr Parameter param(std::string_view stem, ValueSpec values, Release since, std::string_view note = {}) {
  return {stem, values, since, std::nullopt, {}, note};
}
// A parameter no release reads since `until`.
constexpr Parameter removed(std::string_view stem, ValueSpec values, Release since, Release until,
                            std::string_view note) {
  return {stem, values, since, until, {}, note};
}
// An old name that TLP's rename table maps to `to` from release `until` on.
constexpr Parameter renamed(std::string_view stem, ValueSpec values, Release since, Release until,
                            std::string_view to) {
  return {stem, values, since, until, to, {}};
}
constexpr Parameter family(std::string_view stem, ValueSpec values, Release since, int first, int last,
                           std::string_view note) {
  return {stem, values, since, std::nullopt, {}, note, first, last};
}
// Read without regard to case, as TLP upper-cases the value first.
constexpr Parameter anyCase(Parameter p) {
  p.Values.AnyCase = true;
  return p;
}

// The table. Each row gives the first release that reads the parameter and,
// for one no longer read under its name, the first that does not. The _SAV
// parameters belong to the power-saver profile that TLP 1.9 brought; those of
// PCIe ASPM, Radeon DPM and the Intel GPU came with 1.10. The renames are
// those of TLP's own rename table.
const Parameter table[] = {
    // Operation and profiles
    param("TLP_ENABLE", oneOf(zeroOne), V1_3),
    param("TLP_DISABLE_DEFAULTS", oneOf(zeroOne), V1_9, "1 leaves out every intrinsic default"),
    param("TLP_WARN_LEVEL", integer(0, 3), V1_4, "where warnings about invalid settings go"),
    param("TLP_MSG_COLORS", integers(0, 255, {}), V1_7, "ANSI colours of error, warning, notice, success"),
    param("TLP_AUTO_SWITCH", oneOf(autoSwitch), V1_9, "0 never, 1 always, 2 smart profile switching"),
    param("TLP_PROFILE_AC", oneOf(profiles), V1_10),
    param("TLP_PROFILE_BAT", oneOf(profiles), V1_10),
    anyCase(param("TLP_PROFILE_DEFAULT", oneOf(defaultModes), V1_10)),
    anyCase(renamed("TLP_DEFAULT_MODE", oneOf(defaultModes), V1_3, V1_10, "TLP_PROFILE_DEFAULT")),
    param("TLP_PERSISTENT_DEFAULT", oneOf(zeroOne), V1_3, "deprecated since 1.10"),
    anyCase(param("TLP_PS_IGNORE", listOf(powerSupplies), V1_3)),
    param("TLP_DEBUG", names, V1_3, "trace tags"),
    param("DISK_IDLE_SECS_ON_AC", integer(0, unbounded), V1_3, "seconds; laptop mode"),
    param("DISK_IDLE_SECS_ON_BAT", integer(0, unbounded), V1_3, "seconds; laptop mode"),
    param("MAX_LOST_WORK_SECS_ON_AC", integer(0, unbounded), V1_3, "seconds"),
    param("MAX_LOST_WORK_SECS_ON_BAT", integer(0, unbounded), V1_3, "seconds"),

    // Processor
    param("CPU_DRIVER_OPMODE_ON_AC", oneOf(opModes), V1_6),
    param("CPU_DRIVER_OPMODE_ON_BAT", oneOf(opModes), V1_6),
    param("CPU_DRIVER_OPMODE_ON_SAV", oneOf(opModes), V1_9),
    param("CPU_SCALING_GOVERNOR_ON_AC", oneOf(governors), V1_3),
    param("CPU_SCALING_GOVERNOR_ON_BAT", oneOf(governors), V1_3),
    param("CPU_SCALING_GOVERNOR_ON_SAV", oneOf(governors), V1_9),
    param("CPU_SCALING_MIN_FREQ_ON_AC", integer(0, unbounded), V1_3, "kHz"),
    param("CPU_SCALING_MAX_FREQ_ON_AC", integer(0, unbounded), V1_3, "kHz"),
    param("CPU_SCALING_MIN_FREQ_ON_BAT", integer(0, unbounded), V1_3, "kHz"),
    param("CPU_SCALING_MAX_FREQ_ON_BAT", integer(0, unbounded), V1_3, "kHz"),
    param("CPU_SCALING_MIN_FREQ_ON_SAV", integer(0, unbounded), V1_9, "kHz"),
    param("CPU_SCALING_MAX_FREQ_ON_SAV", integer(0, unbounded), V1_9, "kHz"),
    param("CPU_ENERGY_PERF_POLICY_ON_AC", policyOrNumber, V1_3),
    param("CPU_ENERGY_PERF_POLICY_ON_BAT", policyOrNumber, V1_3),
    param("CPU_ENERGY_PERF_POLICY_ON_SAV", policyOrNumber, V1_9),
    renamed("CPU_HWP_ON_AC", policyOrNumber, V1_3, V1_3, "CPU_ENERGY_PERF_POLICY_ON_AC"),
    renamed("CPU_HWP_ON_BAT", policyOrNumber, V1_3, V1_3, "CPU_ENERGY_PERF_POLICY_ON_BAT"),
    removed("ENERGY_PERF_POLICY_ON_AC", oneOf(epbPolicies), V1_3, V1_4, "merged into CPU_ENERGY_PERF_POLICY_ON_AC"),
    removed("ENERGY_PERF_POLICY_ON_BAT", oneOf(epbPolicies), V1_3, V1_4, "merged into CPU_ENERGY_PERF_POLICY_ON_BAT"),
    param("CPU_MIN_PERF_ON_AC", integer(0, 100), V1_3, "percent"),
    param("CPU_MAX_PERF_ON_AC", integer(0, 100), V1_3, "percent"),
    param("CPU_MIN_PERF_ON_BAT", integer(0, 100), V1_3, "percent"),
    param("CPU_MAX_PERF_ON_BAT", integer(0, 100), V1_3, "percent"),
    param("CPU_MIN_PERF_ON_SAV", integer(0, 100), V1_9, "percent"),
    param("CPU_MAX_PERF_ON_SAV", integer(0, 100), V1_9, "percent"),
    param("CPU_BOOST_ON_AC", oneOf(zeroOne), V1_3),
    param("CPU_BOOST_ON_BAT", oneOf(zeroOne), V1_3),
    param("CPU_BOOST_ON_SAV", oneOf(zeroOne), V1_9),
    param("CPU_HWP_DYN_BOOST_ON_AC", oneOf(zeroOne), V1_4),
    param("CPU_HWP_DYN_BOOST_ON_BAT", oneOf(zeroOne), V1_4),
    param("CPU_HWP_DYN_BOOST_ON_SAV", oneOf(zeroOne), V1_9),
    removed("SCHED_POWERSAVE_ON_AC", oneOf(zeroOne), V1_3, V1_6, "no effect since kernel 3.5"),
    removed("SCHED_POWERSAVE_ON_BAT", oneOf(zeroOne), V1_3, V1_6, "no effect since kernel 3.5"),
    removed("PHC_CONTROLS", names, V1_3, V1_4, "processor undervolting, obsolete"),
    param("NMI_WATCHDOG", oneOf(zeroOne), V1_3),

    // Platform
    param("PLATFORM_PROFILE_ON_AC", oneOf(platformProfiles), V1_4),
    param("PLATFORM_PROFILE_ON_BAT", oneOf(platformProfiles), V1_4),
    param("PLATFORM_PROFILE_ON_SAV", oneOf(platformProfiles), V1_9),
    param("MEM_SLEEP_ON_AC", oneOf(sleepModes), V1_6),
    param("MEM_SLEEP_ON_BAT", oneOf(sleepModes), V1_6),

    // Disks
    param("DISK_DEVICES", names, V1_3, "kernel names or disk ids"),
    param("DISK_APM_LEVEL_ON_AC", integers(1, 255, keepDisk), V1_3, "one level per disk"),
    param("DISK_APM_LEVEL_ON_BAT", integers(1, 255, keepDisk), V1_3, "one level per disk"),
    param("DISK_APM_CLASS_DENYLIST", listOf(diskClasses), V1_4),
    param("DISK_SPINDOWN_TIMEOUT_ON_AC", integers(0, 255, keepDisk), V1_3, "hdparm -S units, one per disk"),
    param("DISK_SPINDOWN_TIMEOUT_ON_BAT", integers(0, 255, keepDisk), V1_3, "hdparm -S units, one per disk"),
    param("DISK_IOSCHED", listOf(ioSchedulers), V1_3, "one scheduler per disk"),
    param("SATA_LINKPWR_ON_AC", listOf(linkPolicies), V1_3, "tried in order until one works"),
    param("SATA_LINKPWR_ON_BAT", listOf(linkPolicies), V1_3, "tried in order until one works"),
    param("SATA_LINKPWR_DENYLIST", names, V1_4, "SATA hosts: host0, host1, ..."),
    renamed("SATA_LINKPWR_BLACKLIST", names, V1_3, V1_4, "SATA_LINKPWR_DENYLIST"),
    param("AHCI_RUNTIME_PM_ON_AC", oneOf(onAuto), V1_3),
    param("AHCI_RUNTIME_PM_ON_BAT", oneOf(onAuto), V1_3),
    param("AHCI_RUNTIME_PM_TIMEOUT", integer(0, unbounded), V1_3, "seconds"),
    param("BAY_POWEROFF_ON_AC", oneOf(zeroOne), V1_3),
    param("BAY_POWEROFF_ON_BAT", oneOf(zeroOne), V1_3),
    param("BAY_DEVICE", names, V1_3, "optical drive, such as sr0"),

    // Graphics
    param("INTEL_GPU_POWER_PROFILE_ON_AC", oneOf(intelGPUProfiles), V1_10),
    param("INTEL_GPU_POWER_PROFILE_ON_BAT", oneOf(intelGPUProfiles), V1_10),
    param("INTEL_GPU_POWER_PROFILE_ON_SAV", oneOf(intelGPUProfiles), V1_10),
    param("INTEL_GPU_MIN_FREQ_ON_AC", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_MIN_FREQ_ON_BAT", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_MIN_FREQ_ON_SAV", integer(0, unbounded), V1_10, "MHz"),
    param("INTEL_GPU_MAX_FREQ_ON_AC", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_MAX_FREQ_ON_BAT", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_MAX_FREQ_ON_SAV", integer(0, unbounded), V1_10, "MHz"),
    param("INTEL_GPU_BOOST_FREQ_ON_AC", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_BOOST_FREQ_ON_BAT", integer(0, unbounded), V1_3, "MHz"),
    param("INTEL_GPU_BOOST_FREQ_ON_SAV", integer(0, unbounded), V1_10, "MHz"),
    param("RADEON_DPM_PERF_LEVEL_ON_AC", oneOf(dpmLevels), V1_3),
    param("RADEON_DPM_PERF_LEVEL_ON_BAT", oneOf(dpmLevels), V1_3),
    param("RADEON_DPM_PERF_LEVEL_ON_SAV", oneOf(dpmLevels), V1_10),
    param("RADEON_DPM_STATE_ON_AC", oneOf(dpmStates), V1_3, "radeon driver only; deprecated since 1.10"),
    param("RADEON_DPM_STATE_ON_BAT", oneOf(dpmStates), V1_3, "radeon driver only; deprecated since 1.10"),
    param("RADEON_DPM_STATE_ON_SAV", oneOf(dpmStates), V1_10, "radeon driver only; deprecated since 1.10"),
    removed("RADEON_POWER_PROFILE_ON_AC", oneOf(radeonProfiles), V1_3, V1_9, "legacy radeon driver"),
    removed("RADEON_POWER_PROFILE_ON_BAT", oneOf(radeonProfiles), V1_3, V1_9, "legacy radeon driver"),
    param("AMDGPU_ABM_LEVEL_ON_AC", integer(0, 4), V1_7, "adaptive backlight modulation, 0 is off"),
    param("AMDGPU_ABM_LEVEL_ON_BAT", integer(0, 4), V1_7, "adaptive backlight modulation, 0 is off"),
    param("AMDGPU_ABM_LEVEL_ON_SAV", integer(0, 4), V1_9, "adaptive backlight modulation, 0 is off"),

    // Networking, audio, PCIe
    param("WIFI_PWR_ON_AC", oneOf(wifiModes), V1_3),
    param("WIFI_PWR_ON_BAT", oneOf(wifiModes), V1_3),
    param("WOL_DISABLE", oneOf(yesNo), V1_3),
    param("SOUND_POWER_SAVE_ON_AC", integer(0, unbounded), V1_3, "timeout in seconds, 0 is off"),
    param("SOUND_POWER_SAVE_ON_BAT", integer(0, unbounded), V1_3, "timeout in seconds, 0 is off"),
    param("SOUND_POWER_SAVE_CONTROLLER", oneOf(yesNo), V1_3),
    param("PCIE_ASPM_ON_AC", oneOf(aspmPolicies), V1_3),
    param("PCIE_ASPM_ON_BAT", oneOf(aspmPolicies), V1_3),
    param("PCIE_ASPM_ON_SAV", oneOf(aspmPolicies), V1_10),
    param("RUNTIME_PM_ON_AC", oneOf(onAuto), V1_3),
    param("RUNTIME_PM_ON_BAT", oneOf(onAuto), V1_3),
    param("RUNTIME_PM_DENYLIST", names, V1_4, "PCIe addresses such as 11:22.3"),
    renamed("RUNTIME_PM_BLACKLIST", names, V1_3, V1_4, "RUNTIME_PM_DENYLIST"),
    param("RUNTIME_PM_DRIVER_DENYLIST", names, V1_4, "kernel driver names"),
    renamed("RUNTIME_PM_DRIVER_BLACKLIST", names, V1_3, V1_4, "RUNTIME_PM_DRIVER_DENYLIST"),
    param("RUNTIME_PM_ENABLE", names, V1_4, "PCIe addresses"),
    param("RUNTIME_PM_DISABLE", names, V1_4, "PCIe addresses"),

    // USB
    param("USB_AUTOSUSPEND", oneOf(zeroOne), V1_3),
    param("USB_DENYLIST", usbIDs, V1_4, "USB ids such as 1111:2222"),
    renamed("USB_BLACKLIST", usbIDs, V1_3, V1_4, "USB_DENYLIST"),
    param("USB_EXCLUDE_AUDIO", oneOf(zeroOne), V1_4),
    param("USB_EXCLUDE_BTUSB", oneOf(zeroOne), V1_4),
    renamed("USB_BLACKLIST_BTUSB", oneOf(zeroOne), V1_3, V1_4, "USB_EXCLUDE_BTUSB"),
    param("USB_EXCLUDE_PHONE", oneOf(zeroOne), V1_4),
    renamed("USB_BLACKLIST_PHONE", oneOf(zeroOne), V1_3, V1_4, "USB_EXCLUDE_PHONE"),
    param("USB_EXCLUDE_PRINTER", oneOf(zeroOne), V1_4),
    renamed("USB_BLACKLIST_PRINTER", oneOf(zeroOne), V1_3, V1_4, "USB_EXCLUDE_PRINTER"),
    param("USB_EXCLUDE_WWAN", oneOf(zeroOne), V1_4),
    renamed("USB_BLACKLIST_WWAN", oneOf(zeroOne), V1_3, V1_4, "USB_EXCLUDE_WWAN"),
    param("USB_ALLOWLIST", usbIDs, V1_4, "USB ids"),
    renamed("USB_WHITELIST", usbIDs, V1_3, V1_4, "USB_ALLOWLIST"),
    removed("USB_AUTOSUSPEND_DISABLE_ON_SHUTDOWN", oneOf(zeroOne), V1_3, V1_7, "no longer needed"),

    // Radio devices
    param("RESTORE_DEVICE_STATE_ON_STARTUP", oneOf(zeroOne), V1_3, "deprecated by later releases"),
    param("DEVICES_TO_DISABLE_ON_STARTUP", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_STARTUP", listOf(radios), V1_3),
    removed("DEVICES_TO_DISABLE_ON_SHUTDOWN", listOf(radios), V1_3, V1_7, "no longer needed"),
    removed("DEVICES_TO_ENABLE_ON_SHUTDOWN", listOf(radios), V1_3, V1_7, "no longer needed"),
    param("DEVICES_TO_ENABLE_ON_AC", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_BAT", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_BAT_NOT_IN_USE", listOf(radios), V1_3),

    // Battery care
    family("START_CHARGE_THRESH_BAT", integer(0, 99), V1_3, 0, 1, "percent; 0 turns the start threshold off"),
    family("STOP_CHARGE_THRESH_BAT", integer(0, 100), V1_3, 0, 1, "percent; some vendors take only 1 (on) or 0"),
    param("RESTORE_THRESHOLDS_ON_BAT", oneOf(zeroOne), V1_3),
    param("NATACPI_ENABLE", oneOf(zeroOne), V1_3, "ThinkPad battery driver"),
    removed("TPACPI_ENABLE", oneOf(zeroOne), V1_3, V1_7, "tpacpi-bat driver dropped"),
    param("TPSMAPI_ENABLE", oneOf(zeroOne), V1_3, "ThinkPad battery driver"),

    // Radio device wizard (tlp-rdw)
    param("DEVICES_TO_DISABLE_ON_LAN_CONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_WIFI_CONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_WWAN_CONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_LAN_DISCONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_WIFI_DISCONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_WWAN_DISCONNECT", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_DOCK", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_DOCK", listOf(radios), V1_3),
    param("DEVICES_TO_ENABLE_ON_UNDOCK", listOf(radios), V1_3),
    param("DEVICES_TO_DISABLE_ON_UNDOCK", listOf(radios), V1_3),
};

bool isWordOf(Words words, std::string_view word, bool anyCase = false) {
  const std::string upper = anyCase ? utils::ToUpper(word) : std::string();
  for (std::string_view w : words) {
    if (w == word || (anyCase && utils::ToUpper(w) == upper)) return true;
  }
  return false;
}

// A decimal integer from min to max, digits only.
bool isIntegerIn(std::string_view s, int64_t min, int64_t max) {
  std::optional<uint64_t> n = utils::ParseDecimal(s);
  return n && std::cmp_greater_equal(*n, min) && std::cmp_less_equal(*n, max);
}

// Items of a list, split at blanks as TLP's shell code splits them.
std::vector<std::string_view> items(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    if (value[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = value.find(' ', pos);
    if (end == std::string_view::npos) end = value.size();
    out.push_back(value.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string joinWords(Words words, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += (i + 1 == words.size()) ? last : ", ";
    out += words[i];
  }
  return out;
}

std::string range(int64_t min, int64_t max) {
  if (max == unbounded) return "of " + std::to_string(min) + " or more";
  return "from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::vector<std::string> Parameter::Names() const {
  if (!Numbered()) return {std::string(Stem)};
  std::vector<std::string> out;
  for (int n = FirstNumber; n <= LastNumber; ++n) out.push_back(std::string(Stem) + std::to_string(n));
  return out;
}

std::span<const Parameter> Parameters() { return table; }

const Parameter* FindParameter(std::string_view name) {
  for (const Parameter& p : table) {
    if (!p.Numbered()) {
      if (p.Stem == name) return &p;
      continue;
    }
    if (!utils::StartsWith(name, p.Stem)) continue;
    std::string_view digits = name.substr(p.Stem.size());
    // Numbers are written without leading zeros: BAT01 is no name TLP reads.
    if (digits.size() > 1 && digits[0] == '0') continue;
    if (isIntegerIn(digits, p.FirstNumber, p.LastNumber)) return &p;
  }
  return nullptr;
}

std::map<std::string, std::string> RenamesIn(Release release) {
  std::map<std::string, std::string> renames;
  for (const Parameter& p : table) {
    if (!p.RenamedTo.empty() && p.Until && *p.Until <= release) renames.emplace(p.Stem, p.RenamedTo);
  }
  return renames;
}

bool Accepts(const ValueSpec& spec, std::string_view value) {
  if (value.empty()) return true;
  switch (spec.Kind) {
    case ValueKind::Word:
      return isWordOf(spec.Words, value, spec.AnyCase);
    case ValueKind::Integer:
      return isIntegerIn(value, spec.Min, spec.Max);
    case ValueKind::WordOrInteger:
      return isWordOf(spec.Words, value, spec.AnyCase) || isIntegerIn(value, spec.Min, spec.Max);
    case ValueKind::WordList:
    case ValueKind::IntegerList:
    case ValueKind::Names:
    case ValueKind::USBIDs: {
      auto parts = items(value);
      // A value of blanks alone leaves the feature unconfigured, like "".
      for (std::string_view item : parts) {
        if (spec.Kind == ValueKind::WordList && !isWordOf(spec.Words, item, spec.AnyCase)) return false;
        if (spec.Kind == ValueKind::USBIDs && !IsUSBID(item)) return false;
        if (spec.Kind == ValueKind::IntegerList && !isWordOf(spec.Words, item) &&
            !isIntegerIn(item, spec.Min, spec.Max)) {
          return false;
        }
      }
      return true;
    }
    case ValueKind::Text:
      return true;
  }
  return true;
}

bool IsUSBID(std::string_view word, bool anyCase) {
  if (word.size() != 9 || word[4] != ':') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (i == 4) continue;
    const bool hex = utils::IsDigit(c) || (c >= 'a' && c <= 'f') || (anyCase && c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string_view> KernelEnergyPolicy(std::string_view value) {
  if (utils::AllDigits(value)) return std::nullopt;
  if (value == "balance-performance") return "balance_performance";
  if (value == "normal") return "default";
  if (value == "balance-power") return "balance_power";
  if (value == "powersave") return "power";
  return value;
}

std::string Describe(const ValueSpec& spec) {
  switch (spec.Kind) {
    case ValueKind::Word:
      return "one of: " + joinWords(spec.Words, ", ");
    case ValueKind::WordList:
      return "one or more of: " + joinWords(spec.Words, ", ") + ", separated by blanks";
    case ValueKind::Integer:
      return "a whole number " + range(spec.Min, spec.Max);
    case ValueKind::WordOrInteger:
      return "one of: " + joinWords(spec.Words, ", ") + ", or a whole number " + range(spec.Min, spec.Max);
    case ValueKind::IntegerList: {
      std::string out = "whole numbers " + range(spec.Min, spec.Max);
      if (!spec.Words.empty()) out += " or " + joinWords(spec.Words, " or ");
      return out + ", separated by blanks";
    }
    case ValueKind::Names:
      return "names separated by blanks";
    case ValueKind::USBIDs:
      return "USB IDs (vendor:product, four lower-case hex digits each, as 046d:c52b), separated by blanks";
    case ValueKind::Text:
      return "any text";
  }
  return "any text";
}

}  // namespace kelvora::tlp

// The plain records that the subsystems hand to each other: the machine's
// inventory, the user's answers, the AI service settings, TLP's status and the
// generated TLP configuration. They carry no behaviour.
//
// A record starts with every field at its empty value; the operation that fills
// it sets only what it can read. Enumerations are texts with a fixed set of
// values, so a value read from outside can be held and compared as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::types {

// Settings maps and other text maps are kept in key order: a stable order is
// kinder to users and tests than an undefined one.
using StringMap = std::map<std::string, std::string>;
using TimePoint = std::chrono::system_clock::time_point;

using PowerProfile = std::string;
inline constexpr std::string_view PowerProfileBalanced = "balanced";
inline constexpr std::string_view PowerProfilePerformance = "performance";
inline constexpr std::string_view PowerProfilePowerSaving = "power_saving";
inline constexpr std::string_view PowerProfileCustom = "custom";

using UseCase = std::string;
inline constexpr std::string_view UseCaseGeneral = "general";
inline constexpr std::string_view UseCaseDevelopment = "development";
inline constexpr std::string_view UseCaseGaming = "gaming";
inline constexpr std::string_view UseCaseServer = "server";
inline constexpr std::string_view UseCaseMultimedia = "multimedia";
inline constexpr std::string_view UseCaseOffice = "office";

using BatteryPriority = std::string;
inline constexpr std::string_view BatteryPriorityBalanced = "balanced";
inline constexpr std::string_view BatteryPriorityRuntime = "runtime";
inline constexpr std::string_view BatteryPriorityLongevity = "longevity";

using PerformanceMode = std::string;
inline constexpr std::string_view PerformanceModeAdaptive = "adaptive";
inline constexpr std::string_view PerformanceModeMaximum = "maximum";
inline constexpr std::string_view PerformanceModeEfficient = "efficient";

using AIProvider = std::string;
inline constexpr std::string_view AIProviderGroq = "groq";
inline constexpr std::string_view AIProviderOpenRouter = "openrouter";
inline constexpr std::string_view AIProviderGemini = "gemini";
inline constexpr std::string_view AIProviderCustom = "custom";

struct CPUInfo {
  std::string Model;
  std::string Vendor;
  int64_t Cores = 0;
  int64_t Threads = 0;        // not filled
  int64_t BaseFrequency = 0;  // MHz, not filled
  int64_t MaxFrequency = 0;   // MHz
  int64_t MinFrequency = 0;   // MHz
  std::string Governor;
  std::string Architecture;
  bool operator==(const CPUInfo&) const = default;
};

// All amounts in MiB.
struct MemoryInfo {
  int64_t Total = 0;
  int64_t Available = 0;
  int64_t Used = 0;
  int64_t SwapTotal = 0;
  int64_t SwapUsed = 0;
  bool operator==(const MemoryInfo&) const = default;
};

struct BatteryInfo {
  bool Present = false;
  std::string Status;
  int64_t Capacity = 0;    // percent
  int64_t EnergyFull = 0;  // Wh
  int64_t EnergyNow = 0;   // Wh
  int64_t PowerNow = 0;    // W
  std::string Manufacturer;
  std::string Model;
  std::string Technology;
  int64_t CycleCount = 0;
  int64_t DesignCapacity = 0;  // Wh
  bool operator==(const BatteryInfo&) const = default;
};

struct PowerSupplyInfo {
  bool ACConnected = false;
  std::string Type;
  bool Online = false;
  bool operator==(const PowerSupplyInfo&) const = default;
};

struct KernelInfo {
  std::string Version;
  std::string Release;
  StringMap Parameters;  // a parameter without "=" maps to the empty text
  bool operator==(const KernelInfo&) const = default;
};

struct DistributionInfo {
  std::string ID;
  std::string Name;      // not filled
  std::string Version;
  std::string Codename;  // not filled
  std::string Family;    // not filled
  std::string PackageManager;
  bool operator==(const DistributionInfo&) const = default;
};

struct GPUInfo {  // declared, never filled
  std::string Vendor;
  std::string Model;
  std::string Driver;
  int64_t Memory = 0;  // MiB
  bool operator==(const GPUInfo&) const = default;
};

struct StorageInfo {
  std::string Device;  // "/dev/" followed by the kernel name
  std::string Type;    // "HDD", "SSD", "NVMe" or empty
  int64_t Size = 0;    // GiB
  std::string Model;
  bool Rotational = false;
  std::string Bus;  // "nvme", "sata", "usb", "mmc", "virtio"; empty unknown
  bool operator==(const StorageInfo&) const = default;
};

struct HardwareInfo {
  std::string Chassis;
  std::string Manufacturer;
  std::string ProductName;
  std::vector<GPUInfo> GPUs;                // not filled
  std::vector<std::string> NetworkCards;    // not filled
  std::vector<StorageInfo> StorageDevices;  // whole block devices
  bool operator==(const HardwareInfo&) const = default;
};

// Kelvora's own version, as its files and screens name it.
inline constexpr std::string_view KelvoraVersion = "1.0.0";

struct TLPStatus {
  bool Installed = false;
  std::string Version;
  bool Active = false;
  std::string ConfigPath;
  bool ConfigExists = false;
  StringMap CurrentConfig;
  std::optional<TimePoint> LastModified;
  bool operator==(const TLPStatus&) const = default;
};

// What the kernel offers for the knobs TLP sets, read from /sys. An empty text or list, or an
// absent optional, means "unknown" (the file was missing or unreadable), never "none".
struct BatteryCareInfo {
  std::string Name;                // "BAT0", "BAT1", "CMB0" ... (the power_supply name)
  std::optional<bool> Thresholds;  // charge-threshold files present (kernel generic or vendor files TLP's bat.d drivers use)
  // The battery as TLP's settings name it, "BAT0" or "BAT1" (BATC, BATT and
  // CMB0 are set as BAT0, CMB1 as BAT1: START_CHARGE_THRESH_BAT0, ...); empty
  // when TLP has no settings for it.
  std::string TLPName;
  // Where Thresholds is true, how the levels are set. StartThreshold: a start
  // level can be set beside the stop level. StopLevels: the only stop values
  // the driver takes, where it takes a few fixed ones ({"0", "1"} for a
  // conservation mode switched off or on); empty for any percent. StartFile
  // and StopFile: the kernel files that hold the levels, as paths below /sys
  // (StartFile empty without a start level; one vendor file holds both
  // levels, "75 80", and is then named twice).
  bool StartThreshold = false;
  std::vector<std::string> StopLevels;
  std::string StartFile;
  std::string StopFile;
  bool operator==(const BatteryCareInfo&) const = default;
};

struct PowerFacts {
  std::string CPUDriver;                           // scaling_driver of cpu0: "intel_pstate", "amd-pstate-epp", "acpi-cpufreq", ...
  std::string CPUDriverMode;                       // intel_pstate / amd_pstate status: "active", "passive", "guided"; empty unknown
  std::vector<std::string> Governors;              // scaling_available_governors common to all CPUs, in the kernel's order
  std::vector<std::string> EnergyPerfPreferences;  // energy_performance_available_preferences (common to all CPUs)
  std::vector<std::string> PlatformProfiles;       // /sys/firmware/acpi/platform_profile_choices
  std::vector<std::string> ASPMPolicies;           // /sys/module/pcie_aspm/parameters/policy, brackets removed
  std::vector<BatteryCareInfo> Batteries;          // every battery power_supply (of the machine, not a peripheral's)
  std::optional<bool> WiFi;                        // a wireless network interface is present
  bool operator==(const PowerFacts&) const = default;
};

// What the kernel reports now for the knobs TLP sets (system/kernel_state.h
// reads it): a value that is not known is empty.
struct KernelPowerState {
  std::optional<bool> OnAC;
  std::map<std::string, std::string> Governors;              // "cpu0" -> "powersave"
  std::map<std::string, std::string> EnergyPerfPreferences;  // "cpu0" -> "balance_power"
  std::string PlatformProfile;
  std::string ASPMPolicy;  // the policy in brackets
  // By the battery's TLP name ("BAT0"): the start and stop levels as the
  // kernel reports them.
  std::map<std::string, std::pair<std::string, std::string>> Thresholds;
  // Why TLP sets no energy-performance preference on this CPU, as TLP decides
  // it (intel_pstate without the hwp_epp flag, amd-pstate not in its active
  // mode); empty when it sets one, or when that is not known.
  std::string NoEnergyPerfPolicy;
  // By the battery's TLP name: its charge in percent, as "capacity" tells.
  std::map<std::string, std::string> Charge;
};

struct SystemInfo {
  CPUInfo CPU;
  MemoryInfo Memory;
  std::optional<BatteryInfo> Battery;  // absent when no battery was found
  PowerSupplyInfo PowerSupply;
  KernelInfo Kernel;
  DistributionInfo Distribution;
  HardwareInfo Hardware;
  types::TLPStatus TLPStatus;  // not filled by the inventory
  PowerFacts Power;
  bool operator==(const SystemInfo&) const = default;
};

struct UserPreferences {
  types::PowerProfile PowerProfile;
  types::UseCase UseCase;
  types::BatteryPriority BatteryPriority;
  types::PerformanceMode PerformanceMode;
  StringMap CustomSettings;                      // every value is a text
  // The keys of CustomSettings whose bracketed default was taken with Enter
  // rather than typed.
  std::set<std::string> DefaultedSettings;
  std::vector<std::string> SpecialRequirements;  // the texts, in the order given
  bool operator==(const UserPreferences&) const = default;
};

struct AIConfig {
  AIProvider Provider;
  std::string APIKey;  // never written to any output
  std::string Endpoint;
  std::string Model;
  int64_t MaxTokens = 0;
  double Temperature = 0;
  bool operator==(const AIConfig&) const = default;
};

struct TLPConfiguration {
  StringMap Settings;
  std::string Description;
  // Where the settings come from, for the file's header: the service and
  // its model ("groq, model openai/gpt-oss-20b"), or the fixed rules; empty
  // when not told.
  std::string Source;
  StringMap Rationale;
  std::vector<std::string> Warnings;
  TimePoint Generated{};
  const types::SystemInfo* SystemInfo = nullptr;          // the inventory it was made for
  const UserPreferences* Preferences = nullptr;  // the answers it was made for
};

}  // namespace kelvora::types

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

struct SystemInfo {
  CPUInfo CPU;
  MemoryInfo Memory;
  std::optional<BatteryInfo> Battery;  // absent when no battery was found
  PowerSupplyInfo PowerSupply;
  KernelInfo Kernel;
  DistributionInfo Distribution;
  HardwareInfo Hardware;
  types::TLPStatus TLPStatus;  // not filled by the inventory
  bool operator==(const SystemInfo&) const = default;
};

struct UserPreferences {
  types::PowerProfile PowerProfile;
  types::UseCase UseCase;
  types::BatteryPriority BatteryPriority;
  types::PerformanceMode PerformanceMode;
  StringMap CustomSettings;                      // every value is a text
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
  StringMap Rationale;
  std::vector<std::string> Warnings;
  TimePoint Generated{};
  const types::SystemInfo* SystemInfo = nullptr;          // the inventory it was made for
  const UserPreferences* Preferences = nullptr;  // the answers it was made for
};

}  // namespace kelvora::types

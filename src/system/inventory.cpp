#include "system/inventory.h"

#include <array>
#include <utility>

#include "system/detector.h"
#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

constexpr std::string_view cpuInfoPath = "/proc/cpuinfo";
constexpr std::string_view cpuFreqDir = "/sys/devices/system/cpu/cpu0/cpufreq";
constexpr std::string_view memInfoPath = "/proc/meminfo";

// Only these two names are looked at; BAT0 wins when both exist.
constexpr std::array<std::string_view, 2> batteryNames = {"BAT0", "BAT1"};

std::string path(const std::string& root, std::string_view fixed) { return root + std::string(fixed); }

}  // namespace

std::optional<std::string> firstLineOf(const std::string& path) {
  auto line = utils::ReadFirstLine(path);
  if (!line) return std::nullopt;
  return std::move(*line);
}

utils::Result<types::CPUInfo> gatherCPUInfo(const std::string& root) {
  types::CPUInfo cpu;
  const std::string cpuinfo = path(root, cpuInfoPath);
  if (utils::FileExists(cpuinfo)) {
    auto lines = utils::ReadFileLines(cpuinfo);
    if (!lines) return std::unexpected(lines.error());
    for (const std::string& line : *lines) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = utils::ToLower(utils::TrimSpace(std::string_view(line).substr(0, colon)));
      const std::string_view value = utils::TrimSpace(std::string_view(line).substr(colon + 1));
      if (key == "processor") {
        ++cpu.Cores;
      } else if (key == "vendor_id") {
        if (cpu.Vendor.empty()) cpu.Vendor = value;
      } else if (key == "model name") {
        if (cpu.Model.empty()) cpu.Model = value;
      }
    }
  }

  // Only cpu0 is looked at; the kernel gives frequencies in kHz.
  const std::string freq = path(root, cpuFreqDir);
  if (auto governor = firstLineOf(freq + "/scaling_governor")) cpu.Governor = std::move(*governor);
  if (auto max = firstLineOf(freq + "/cpuinfo_max_freq")) cpu.MaxFrequency = utils::ParseInt64(*max) / 1000;
  if (auto min = firstLineOf(freq + "/cpuinfo_min_freq")) cpu.MinFrequency = utils::ParseInt64(*min) / 1000;
  cpu.Architecture = std::string(BuildArchitecture());
  return cpu;
}

utils::Result<types::MemoryInfo> gatherMemoryInfo(const std::string& root) {
  const std::string meminfo = path(root, memInfoPath);
  if (!utils::FileExists(meminfo)) return utils::Fail("/proc/meminfo not found");
  auto lines = utils::ReadFileLines(meminfo);
  if (!lines) return std::unexpected(lines.error());

  types::MemoryInfo mem;
  for (const std::string& line : *lines) {
    const auto words = utils::Fields(line);
    if (words.size() < 2) continue;
    std::string_view key = words[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    // Amounts are in kB; the unit word after them is not read.
    const int64_t mib = utils::ParseInt64(words[1]) / 1024;
    if (key == "MemTotal") {
      mem.Total = mib;
    } else if (key == "MemAvailable") {
      mem.Available = mib;
    } else if (key == "SwapTotal") {
      mem.SwapTotal = mib;
    } else if (key == "SwapFree") {
      // The kernel lists SwapTotal before SwapFree.
      mem.SwapUsed = mem.SwapTotal - mib;
    }
  }
  mem.Used = mem.Total - mem.Available;
  return mem;
}

utils::Result<types::BatteryInfo> gatherBatteryInfo(const std::string& root) {
  std::string batteryPath;
  for (std::string_view name : batteryNames) {
    std::string candidate = path(root, PowerSupplyDir) + "/" + std::string(name);
    if (utils::FileExists(candidate)) {
      batteryPath = std::move(candidate);
      break;
    }
  }
  if (batteryPath.empty()) return utils::Fail("no battery found");

  types::BatteryInfo battery;
  battery.Present = true;
  const auto text = [&](std::string_view attribute, std::string& field) {
    if (auto line = firstLineOf(batteryPath + "/" + std::string(attribute))) field = std::move(*line);
  };
  text("status", battery.Status);
  text("manufacturer", battery.Manufacturer);
  text("model_name", battery.Model);
  text("technology", battery.Technology);

  // divisor 1 for plain counts; energies are in µWh and power in µW.
  const auto number = [&](std::string_view attribute, int64_t divisor, int64_t& field) {
    if (auto line = firstLineOf(batteryPath + "/" + std::string(attribute))) {
      field = utils::ParseInt64(*line) / divisor;
    }
  };
  number("capacity", 1, battery.Capacity);
  number("energy_full", 1'000'000, battery.EnergyFull);
  number("energy_now", 1'000'000, battery.EnergyNow);
  number("power_now", 1'000'000, battery.PowerNow);
  number("cycle_count", 1, battery.CycleCount);
  number("energy_full_design", 1'000'000, battery.DesignCapacity);
  return battery;
}

types::PowerSupplyInfo gatherPowerSupplyInfo(const std::string& root) {
  types::PowerSupplyInfo power;
  power.ACConnected = readAdapters(root).OnMains().value_or(false);
  power.Online = power.ACConnected;
  power.Type = "AC";
  return power;
}

types::KernelInfo gatherKernelInfo(const std::string& root) {
  types::KernelInfo kernel;
  // The banner reads "Linux version RELEASE ...".
  if (auto banner = firstLineOf(path(root, "/proc/version"))) {
    const auto words = utils::Fields(*banner);
    if (words.size() >= 3) kernel.Version = words[2];
  }
  if (auto release = firstLineOf(path(root, "/proc/sys/kernel/osrelease"))) kernel.Release = std::move(*release);
  if (auto cmdline = firstLineOf(path(root, "/proc/cmdline"))) {
    for (std::string_view word : utils::Fields(*cmdline)) {
      // A flag such as "quiet" maps to the empty text; a later word with the
      // same key replaces the earlier one.
      utils::KeyValue kv = utils::ParseKeyValue(word);
      if (kv.Ok) {
        kernel.Parameters[std::move(kv.Key)] = std::move(kv.Value);
      } else {
        kernel.Parameters[std::string(word)] = "";
      }
    }
  }
  return kernel;
}

utils::Result<types::SystemInfo> GatherSystemInfo(const utils::Context& ctx, const std::string& root) {
  types::SystemInfo info;
  auto detected = DetectSystem(ctx, root);
  if (!detected) return utils::Wrap("failed to detect system", detected.error());
  info.Distribution.ID = detected->Distribution;
  info.Distribution.Version = detected->Version;
  info.Distribution.PackageManager = detected->PackageManager;

  // The inventory is best effort: a part whose source fails keeps its empty
  // values and the others are still read.
  if (auto cpu = gatherCPUInfo(root)) info.CPU = std::move(*cpu);
  if (auto mem = gatherMemoryInfo(root)) info.Memory = *mem;
  if (auto battery = gatherBatteryInfo(root)) info.Battery = std::move(*battery);
  info.PowerSupply = gatherPowerSupplyInfo(root);
  info.Kernel = gatherKernelInfo(root);
  info.Hardware = gatherHardwareInfo(root);
  info.Power = gatherPowerFacts(root);
  return info;
}

}  // namespace kelvora::system

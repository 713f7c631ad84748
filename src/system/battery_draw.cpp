#include "system/battery_draw.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

constexpr std::string_view procStatPath = "/proc/stat";

// A whole number as the kernel writes one, its sign included; nothing for
// anything else (an empty file, "N/A", digits with other text around them).
std::optional<int64_t> numberIn(const std::string& path) {
  auto line = firstLineOf(path);
  if (!line) return std::nullopt;
  std::string_view text = utils::TrimSpace(*line);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  auto value = utils::ParseDecimal(text, INT64_MAX);
  if (!value) return std::nullopt;
  return negative ? -static_cast<int64_t>(*value) : static_cast<int64_t>(*value);
}

std::string trimmedLine(const std::string& path) {
  return std::string(utils::TrimSpace(firstLineOf(path).value_or("")));
}

BatteryReading readBattery(const std::string& dir, std::string name) {
  BatteryReading battery;
  battery.Name = std::move(name);
  battery.Status = trimmedLine(dir + "/status");
  const auto voltage = numberIn(dir + "/voltage_now");
  // µW; or µA × µV, which is pW.
  if (auto power = numberIn(dir + "/power_now")) {
    battery.Watts = std::abs(static_cast<double>(*power)) / 1e6;
  } else if (auto current = numberIn(dir + "/current_now"); current && voltage) {
    battery.Watts = std::abs(static_cast<double>(*current)) * static_cast<double>(*voltage) / 1e12;
  }
  // µWh; or µAh × µV.
  if (auto energy = numberIn(dir + "/energy_now")) {
    battery.EnergyWh = static_cast<double>(*energy) / 1e6;
  } else if (auto charge = numberIn(dir + "/charge_now"); charge && voltage) {
    battery.EnergyWh = static_cast<double>(*charge) * static_cast<double>(*voltage) / 1e12;
  }
  return battery;
}

void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The batteries measured are those that gave a draw at the start; the others
// are added to `noDraw`.
std::vector<std::string> measuredBatteries(const PowerSourceReading& start, std::vector<std::string>& noDraw) {
  std::vector<std::string> measured;
  for (const BatteryReading& b : start.Batteries) {
    if (b.Watts) {
      measured.push_back(b.Name);
    } else {
      noDraw.push_back(b.Name);
    }
  }
  return measured;
}

// The energy left in the measured batteries together, when each of them
// reports it.
std::optional<double> energyOf(const std::vector<std::string>& measured, const PowerSourceReading& reading) {
  double sum = 0;
  for (const BatteryReading& b : reading.Batteries) {
    if (std::find(measured.begin(), measured.end(), b.Name) == measured.end()) continue;
    if (!b.EnergyWh) return std::nullopt;
    sum += *b.EnergyWh;
  }
  return sum;
}

// The measured batteries' draw together; nothing when one of them gives none
// now, which is added to `lostDraw`.
std::optional<double> drawOf(const std::vector<std::string>& measured, const PowerSourceReading& now,
                             std::vector<std::string>& lostDraw) {
  double watts = 0;
  bool whole = true;
  for (const std::string& name : measured) {
    auto it = std::find_if(now.Batteries.begin(), now.Batteries.end(),
                           [&](const BatteryReading& b) { return b.Name == name; });
    if (it == now.Batteries.end() || !it->Watts) {
      addOnce(lostDraw, name);
      whole = false;
      continue;
    }
    watts += *it->Watts;
  }
  if (!whole) return std::nullopt;
  return watts;
}

// The mean, lowest and highest of the samples.
void summarize(DrawMeasurement& m) {
  if (m.Samples.empty()) return;
  double sum = 0;
  for (double w : m.Samples) sum += w;
  m.Mean = sum / static_cast<double>(m.Samples.size());
  m.Lowest = *std::min_element(m.Samples.begin(), m.Samples.end());
  m.Highest = *std::max_element(m.Samples.begin(), m.Samples.end());
}

}  // namespace

std::string PowerSourceReading::NotOnBattery() const {
  if (!OnlineAdapters.empty()) return "AC adapter online";
  if (Batteries.empty()) return "no battery";
  for (const BatteryReading& b : Batteries) {
    if (b.Status == "Discharging") continue;
    if (b.Status == "Charging" || b.Status == "Full" || b.Status == "Not charging") {
      return b.Name + " is " + utils::ToLower(b.Status);
    }
    return b.Name + "'s status is " + (b.Status.empty() ? std::string("not readable") : b.Status);
  }
  return "";
}

PowerSourceReading ReadPowerSources(const std::string& root) {
  PowerSourceReading reading;
  const std::string supplies = root + std::string(PowerSupplyDir);
  for (std::string& name : machineBatteryNames(root)) {
    const std::string dir = supplies + "/" + name;
    reading.Batteries.push_back(readBattery(dir, std::move(name)));
  }
  reading.OnlineAdapters = readAdapters(root).Online;
  return reading;
}

std::optional<CPUTimes> ReadCPUTimes(const std::string& root) {
  auto line = firstLineOf(root + std::string(procStatPath));
  if (!line) return std::nullopt;
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
  const auto words = utils::Fields(*line);
  if (words.size() < 5 || words[0] != "cpu") return std::nullopt;
  CPUTimes times;
  uint64_t idle = 0;
  for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
    auto ticks = utils::ParseDecimal(words[i]);
    if (!ticks) return std::nullopt;
    times.Total += *ticks;
    if (i == 4 || i == 5) idle += *ticks;  // idle, iowait
  }
  times.Busy = times.Total - idle;
  return times;
}

std::optional<double> CPULoadBetween(const CPUTimes& from, const CPUTimes& to) {
  if (to.Total <= from.Total || to.Busy < from.Busy) return std::nullopt;
  const double busy = static_cast<double>(to.Busy - from.Busy);
  return std::min(100.0, 100.0 * busy / static_cast<double>(to.Total - from.Total));
}

DrawMeasurement MeasureBatteryDraw(int seconds, const PowerSourceReading& start, const MeasureClock& clock,
                                   const std::string& root) {
  DrawMeasurement m;
  const std::vector<std::string> measured = measuredBatteries(start, m.NoDraw);
  m.EnergyAtStartWh = energyOf(measured, start);
  m.EnergyAtEndWh = m.EnergyAtStartWh;
  const std::optional<CPUTimes> cpuStart = ReadCPUTimes(root);
  std::optional<CPUTimes> cpuEnd;

  const MeasureClock::Clock::time_point begin = clock.Now();
  for (int second = 1; second <= seconds; ++second) {
    if (!clock.WaitUntil(begin + std::chrono::seconds(second))) {
      m.Stopped = "interrupted";
      break;
    }
    const PowerSourceReading now = ReadPowerSources(root);
    if (std::string why = now.NotOnBattery(); !why.empty()) {
      m.Stopped = why;
      break;
    }
    cpuEnd = ReadCPUTimes(root);
    m.Seconds = second;
    const std::optional<double> watts = drawOf(measured, now, m.LostDraw);
    if (auto energy = energyOf(measured, now)) m.EnergyAtEndWh = energy;
    if (!watts) continue;
    m.Samples.push_back(*watts);
    if (clock.Sampled) clock.Sampled(second, *watts);
  }

  summarize(m);
  if (cpuStart && cpuEnd) m.CPULoad = CPULoadBetween(*cpuStart, *cpuEnd);
  return m;
}

}  // namespace kelvora::system

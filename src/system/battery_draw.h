// The batteries' draw, as the kernel's power-supply class reports it, and its
// measurement over a window of seconds.
//
// Each battery directory of /sys/class/power_supply gives its draw as
// power_now (µW), or as current_now (µA) times voltage_now (µV); the energy
// left as energy_now (µWh), or as charge_now (µAh) times voltage_now. Some
// drivers report a discharge as negative: the draw is the value's size. Its
// status reads Discharging, Charging, Full, Not charging or Unknown. The
// machine runs on its battery when every battery is Discharging and no
// adapter is online: a supply of type Mains, or a USB Power Delivery supply
// (usb_type [PD] or [PD_PPS]), whose online reads 1, the one rule of whether
// it runs on mains (readAdapters, gatherers.h).
//
// `root` prefixes every path read; only tests set it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::system {

struct BatteryReading {
  std::string Name;              // "BAT0"
  std::string Status;            // as the kernel writes it; empty when unreadable
  std::optional<double> Watts;   // nothing: its files give no draw
  std::optional<double> EnergyWh;  // the energy left; nothing: not reported
};

struct PowerSourceReading {
  std::vector<BatteryReading> Batteries;   // in name order
  std::vector<std::string> OnlineAdapters;  // the adapters online, by name
  // Why the machine does not run on its battery: "AC adapter online", "BAT0
  // is charging", "BAT0 is full", "BAT0 is not charging", "BAT0's status is
  // Unknown", "no battery"; empty when it does.
  std::string NotOnBattery() const;
};
PowerSourceReading ReadPowerSources(const std::string& root = "");

// One measurement of the batteries' draw together.
struct DrawMeasurement {
  int Seconds = 0;              // the window measured, whole seconds
  std::vector<double> Samples;  // watts, once a second
  double Mean = 0;
  double Lowest = 0;
  double Highest = 0;
  std::optional<double> EnergyAtStartWh;  // every measured battery's together
  std::optional<double> EnergyAtEndWh;
  std::optional<double> CPULoad;  // percent, over the window
  // The batteries whose files gave no draw at the start, left out.
  std::vector<std::string> NoDraw;
  // The batteries whose files gave no draw at some second: that second has
  // no sample.
  std::vector<std::string> LostDraw;
  // Why the measurement ended before its time: the machine stopped running on
  // its battery (NotOnBattery's text), or an interrupt ("interrupted").
  std::string Stopped;
};

struct MeasureClock {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> Now;
  // Waits until the time given; false when the measurement is to end now.
  std::function<bool(Clock::time_point)> WaitUntil;
  // After each second's sample: the seconds done and the draw (watts).
  std::function<void(int, double)> Sampled;
};

// Measures for up to `seconds`, sampling once a second, starting from
// `start` (a reading on which the machine runs on its battery and some
// battery gives a draw). It ends early when the machine stops running on its
// battery or the clock says to stop; the samples up to then are kept.
DrawMeasurement MeasureBatteryDraw(int seconds, const PowerSourceReading& start, const MeasureClock& clock,
                                   const std::string& root = "");

}  // namespace kelvora::system

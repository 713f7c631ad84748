#include "system/battery_draw.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "system/gatherers.h"

namespace kelvora::system {
namespace {

using testing::TempDir;

const std::string supplies = "sys/class/power_supply/";

// A battery directory as the kernel makes one; `files` are its draw and
// energy files.
void battery(const TempDir& dir, const std::string& name, const std::string& status,
             const std::vector<std::pair<std::string, std::string>>& files) {
  dir.WriteFile(supplies + name + "/type", "Battery\n");
  dir.WriteFile(supplies + name + "/present", "1\n");
  dir.WriteFile(supplies + name + "/status", status + "\n");
  for (const auto& [file, value] : files) dir.WriteFile(supplies + name + "/" + file, value + "\n");
}

void adapter(const TempDir& dir, const std::string& online) {
  dir.WriteFile(supplies + "AC/type", "Mains\n");
  dir.WriteFile(supplies + "AC/online", online + "\n");
}

// A clock whose seconds pass at once: before each second's reading the
// helper changes the fixture's files as the kernel would meanwhile, and may
// end the measurement (an interrupt).
struct FakeClock {
  MeasureClock::Clock::time_point now{};
  std::function<bool(int)> beforeSecond = [](int) { return true; };
  std::vector<std::pair<int, double>> sampled;

  MeasureClock Clock() {
    MeasureClock c;
    c.Now = [this] { return now; };
    c.WaitUntil = [this](MeasureClock::Clock::time_point until) {
      const auto start = MeasureClock::Clock::time_point{};
      now = until;
      return beforeSecond(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(until - start).count()));
    };
    c.Sampled = [this](int second, double watts) { sampled.emplace_back(second, watts); };
    return c;
  }
};

DrawMeasurement measure(const TempDir& dir, int seconds, FakeClock& clock) {
  return MeasureBatteryDraw(seconds, ReadPowerSources(dir.Root()), clock.Clock(), dir.Root());
}

// The draw of each battery from the files it has: power_now alone, or
// current_now with voltage_now; negative values (drivers that sign a
// discharge) count by their size; a missing or garbled file gives no draw.
TEST(BatteryDrawTest, DrawFromPowerOrCurrentTimesVoltage) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> watts;
    std::optional<double> energy;
  };
  const Case cases[] = {
      {"power", {{"power_now", "8000000"}, {"energy_now", "38200000"}}, 8.0, 38.2},
      {"current and voltage", {{"current_now", "500000"}, {"voltage_now", "12000000"}}, 6.0, std::nullopt},
      {"signed current", {{"current_now", "-500000"}, {"voltage_now", "12000000"}}, 6.0, std::nullopt},
      {"charge", {{"power_now", "7000000"}, {"charge_now", "3000000"}, {"voltage_now", "11000000"}}, 7.0, 33.0},
      {"current without voltage", {{"current_now", "500000"}}, std::nullopt, std::nullopt},
      {"no file", {}, std::nullopt, std::nullopt},
      {"garbage", {{"power_now", "8.3 W"}, {"energy_now", "lots"}}, std::nullopt, std::nullopt},
      {"garbage power, good current", {{"power_now", ""}, {"current_now", "1000000"}, {"voltage_now", "7000000"}},
       7.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    battery(dir, "BAT0", "Discharging", c.files);
    PowerSourceReading reading = ReadPowerSources(dir.Root());
    ASSERT_EQ(reading.Batteries.size(), 1u);
    EXPECT_EQ(reading.Batteries[0].Watts, c.watts);
    EXPECT_EQ(reading.Batteries[0].EnergyWh.has_value(), c.energy.has_value());
    if (c.energy && reading.Batteries[0].EnergyWh) {
      EXPECT_DOUBLE_EQ(*reading.Batteries[0].EnergyWh, *c.energy);
    }
    EXPECT_EQ(reading.NotOnBattery(), "");
  }
}

// On battery only when every battery discharges and no adapter is online; a
// USB port's supply counts only as a Power Delivery source; a mouse's
// battery is no battery of the machine.
TEST(BatteryDrawTest, OnBatteryOnlyWhenEveryBatteryDischargesAndNoAdapterIsOnline) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"on battery", [](const TempDir& d) { battery(d, "BAT0", "Discharging", {}); adapter(d, "0"); }, ""},
      {"AC online", [](const TempDir& d) { battery(d, "BAT0", "Discharging", {}); adapter(d, "1"); },
       "AC adapter online"},
      {"charging", [](const TempDir& d) { battery(d, "BAT0", "Charging", {}); adapter(d, "0"); }, "BAT0 is charging"},
      {"full", [](const TempDir& d) { battery(d, "BAT0", "Full", {}); }, "BAT0 is full"},
      {"second not charging",
       [](const TempDir& d) { battery(d, "BAT0", "Discharging", {}); battery(d, "BAT1", "Not charging", {}); },
       "BAT1 is not charging"},
      {"unknown", [](const TempDir& d) { battery(d, "BAT0", "Unknown", {}); }, "BAT0's status is Unknown"},
      {"no battery", [](const TempDir& d) { adapter(d, "0"); }, "no battery"},
      {"USB PD source online",
       [](const TempDir& d) {
         battery(d, "BAT0", "Discharging", {});
         d.WriteFile(supplies + "ucsi-source-psy-USBC000:001/type", "USB\n");
         d.WriteFile(supplies + "ucsi-source-psy-USBC000:001/usb_type", "C [PD] PD_PPS\n");
         d.WriteFile(supplies + "ucsi-source-psy-USBC000:001/online", "1\n");
       },
       "AC adapter online"},
      {"USB without PD, a mouse's battery",
       [](const TempDir& d) {
         battery(d, "BAT0", "Discharging", {});
         d.WriteFile(supplies + "usb0/type", "USB\n");
         d.WriteFile(supplies + "usb0/usb_type", "[SDP] DCP\n");
         d.WriteFile(supplies + "usb0/online", "1\n");
         battery(d, "hidpp_battery_0", "Charging", {});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    EXPECT_EQ(ReadPowerSources(dir.Root()).NotOnBattery(), c.why);
  }
}

TEST(BatteryDrawTest, CPULoadFromProcStat) {
  TempDir dir;
  dir.WriteFile("proc/stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  auto from = ReadCPUTimes(dir.Root());
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Total, 1000u);
  EXPECT_EQ(from->Busy, 200u);
  // 300 ticks busy of 400.
  EXPECT_DOUBLE_EQ(*CPULoadBetween(*from, CPUTimes{500, 1400}), 75.0);
  EXPECT_EQ(CPULoadBetween(*from, *from), std::nullopt);
  dir.WriteFile("proc/stat", "intr 1 2 3\n");
  EXPECT_EQ(ReadCPUTimes(dir.Root()), std::nullopt);
}

// One battery at 8 W, then at 12 W and 4 W: a sample each second, the mean,
// the lowest and highest, the energy at both ends and the CPU load.
TEST(BatteryDrawTest, MeasuresASampleEachSecond) {
  TempDir dir;
  battery(dir, "BAT0", "Discharging", {{"power_now", "8000000"}, {"energy_now", "40000000"}});
  adapter(dir, "0");
  dir.WriteFile("proc/stat", "cpu  0 0 0 0 0 0 0 0\n");
  FakeClock clock;
  clock.beforeSecond = [&](int second) {
    if (second == 2) dir.WriteFile(supplies + "BAT0/power_now", "12000000\n");
    if (second == 3) dir.WriteFile(supplies + "BAT0/power_now", "4000000\n");
    dir.WriteFile(supplies + "BAT0/energy_now", std::to_string(40000000 - second * 2000) + "\n");
    dir.WriteFile("proc/stat", "cpu  " + std::to_string(second * 10) + " 0 0 " + std::to_string(second * 90) +
                                   " 0 0 0 0\n");
    return true;
  };
  DrawMeasurement m = measure(dir, 4, clock);
  EXPECT_EQ(m.Seconds, 4);
  EXPECT_EQ(m.Samples, (std::vector<double>{8, 12, 4, 4}));
  EXPECT_DOUBLE_EQ(m.Mean, 7.0);
  EXPECT_DOUBLE_EQ(m.Lowest, 4.0);
  EXPECT_DOUBLE_EQ(m.Highest, 12.0);
  EXPECT_DOUBLE_EQ(*m.EnergyAtStartWh, 40.0);
  EXPECT_DOUBLE_EQ(*m.EnergyAtEndWh, 39.992);
  EXPECT_DOUBLE_EQ(*m.CPULoad, 10.0);
  EXPECT_EQ(m.Stopped, "");
  EXPECT_EQ(clock.sampled, (std::vector<std::pair<int, double>>{{1, 8}, {2, 12}, {3, 4}, {4, 4}}));
}

// Two batteries draw together: one by power, one by current and voltage.
// A third whose files give no draw is named and left out.
TEST(BatteryDrawTest, BatteriesTogetherAndOneWithoutDrawLeftOut) {
  TempDir dir;
  battery(dir, "BAT0", "Discharging", {{"power_now", "5000000"}, {"energy_now", "20000000"}});
  battery(dir, "BAT1", "Discharging", {{"current_now", "250000"}, {"voltage_now", "12000000"},
                                       {"charge_now", "1000000"}});
  battery(dir, "BAT2", "Discharging", {{"power_now", "unknown"}});
  FakeClock clock;
  DrawMeasurement m = measure(dir, 3, clock);
  EXPECT_EQ(m.Samples, (std::vector<double>{8, 8, 8}));
  EXPECT_EQ(m.NoDraw, std::vector<std::string>{"BAT2"});
  // 20 Wh and 1 Ah at 12 V.
  EXPECT_DOUBLE_EQ(*m.EnergyAtStartWh, 32.0);
}

// The measurement ends where the machine stops running on its battery: a
// battery that starts charging, AC that comes online. A second at which a
// battery's file is gone or garbled has no sample; the battery is named.
TEST(BatteryDrawTest, EndsWhenTheBatteryStopsDischargingAndSkipsSecondsWithoutDraw) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, int)> change;
    int seconds;
    std::size_t samples;
    std::string stopped;
    std::vector<std::string> lost;
  };
  const Case cases[] = {
      {"stops discharging",
       [](const TempDir& d, int s) { if (s == 4) d.WriteFile(supplies + "BAT0/status", "Not charging\n"); }, 3, 3,
       "BAT0 is not charging", {}},
      {"AC comes online", [](const TempDir& d, int s) { if (s == 3) adapter(d, "1"); }, 2, 2, "AC adapter online", {}},
      {"file missing a second",
       [](const TempDir& d, int s) {
         if (s == 2) {
           ASSERT_EQ(::unlink(d.Path(supplies + "BAT0/power_now").c_str()), 0);
         }
         if (s == 3) d.WriteFile(supplies + "BAT0/power_now", "9000000\n");
       },
       5, 4, "", {"BAT0"}},
      {"garbage a second",
       [](const TempDir& d, int s) { d.WriteFile(supplies + "BAT0/power_now", s == 5 ? "\x01\x02\n" : "9000000\n"); },
       5, 4, "", {"BAT0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    battery(dir, "BAT0", "Discharging", {{"power_now", "9000000"}});
    adapter(dir, "0");
    FakeClock clock;
    clock.beforeSecond = [&](int second) {
      c.change(dir, second);
      return true;
    };
    DrawMeasurement m = measure(dir, 5, clock);
    EXPECT_EQ(m.Seconds, c.seconds);
    EXPECT_EQ(m.Samples.size(), c.samples);
    EXPECT_EQ(m.Stopped, c.stopped);
    EXPECT_EQ(m.LostDraw, c.lost);
    EXPECT_DOUBLE_EQ(m.Mean, 9.0);
  }
}

// An interrupt ends it with the seconds done so far.
TEST(BatteryDrawTest, InterruptKeepsTheSecondsDone) {
  TempDir dir;
  battery(dir, "BAT0", "Discharging", {{"power_now", "6000000"}});
  FakeClock clock;
  clock.beforeSecond = [](int second) { return second <= 12; };
  DrawMeasurement m = measure(dir, 60, clock);
  EXPECT_EQ(m.Seconds, 12);
  EXPECT_EQ(m.Samples.size(), 12u);
  EXPECT_EQ(m.Stopped, "interrupted");
  EXPECT_EQ(m.CPULoad, std::nullopt);  // the fixture has no /proc/stat
}

}  // namespace
}  // namespace kelvora::system

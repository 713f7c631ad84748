/*
 * Measures the battery draw for a number of seconds and files the result under the TLP
 * configuration in effect, so that configurations can be compared later. MeasureCommand first
 * refuses a machine with nothing to measure, then notes the configuration and start time, samples
 * through a clock whose callbacks drive the status line, and finally prints and records the
 * figures. ReportCommand reads those records back, and MeasureTieIn looks up the ones that carry
 * the digest of a replaced configuration. `root` prefixes the paths read and written, but is left
 * out of the paths shown.
 */
#include "app/measure.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/report.h"
#include "app/text_forms.h"
#include "tlp/config_file.h"
#include "tlp/manager.h"
#include "utils/process.h"
#include "utils/status_line.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

using Clock = system::MeasureClock::Clock;

std::string oneDecimal(double value) {
  // snprintf cuts the text to the buffer, so an absurdly large reading is shortened instead of
  // overrunning it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// "4 h 50 min", "45 min".
std::string duration(double hours) {
  // Rounding to whole minutes comes before the split into hours, so the minutes never show as 60:
  // 1.999 h is 119.94 min, rounded to 120, and reads "2 h 0 min".
  const long long minutes = std::llround(hours * 60);
  if (minutes < 60) return std::to_string(minutes) + " min";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string names(const std::vector<std::string>& batteries) { return utils::Join(batteries, " and "); }

// The configuration TLP uses now, read as the installed release reads it.
ConfigurationInEffect configurationInEffect(const utils::Logger& logger, const std::string& root) {
  const tlp::Manager manager = tlp::NewManager(logger, root);
  const auto release = tlp::ParseRelease(manager.InstalledVersion());
  auto files = tlp::ReadTLPConfigFiles(root, release);
  // Unreadable files do not stop the measurement: the record then carries just the path of the
  // file, without `root`. The substr relies on UserConfigPath putting `root` in front.
  if (!files) {
    ConfigurationInEffect unknown;
    unknown.File = tlp::UserConfigPath(root, release).substr(root.size());
    return unknown;
  }
  return CurrentConfiguration(*files, root);
}

// Why there is nothing to measure from `start`, as the line that says so;
// empty when there is.
std::string nothingToMeasure(const system::PowerSourceReading& start) {
  // The comparison depends on the exact wording that NotOnBattery returns; with any other
  // non-empty reason the user is told to unplug the machine.
  if (const std::string why = start.NotOnBattery(); why == "no battery") {
    return "This machine has no battery: there is no draw to measure.\n";
  } else if (!why.empty()) {
    return "The machine is not running on its battery (" + why +
           "): the draw can only be measured on battery. Unplug it and run kelvora --measure again.\n";
  }
  // One battery with a reading is enough to go on; introText names those without one.
  for (const system::BatteryReading& b : start.Batteries) {
    if (b.Watts) return "";
  }
  return "No battery of this machine reports its draw (power_now, or current_now with voltage_now): "
         "there is nothing to measure.\n";
}

// What is measured, for how long, and which batteries are left out.
std::string introText(int seconds, const system::PowerSourceReading& start) {
  std::string intro = "Measuring the battery draw for " + std::to_string(seconds) + " s; Ctrl-C ends it early.\n";
  std::vector<std::string> noDraw;
  for (const system::BatteryReading& b : start.Batteries) {
    if (!b.Watts) noDraw.push_back(b.Name);
  }
  // "Only the other batteries" holds because MeasureCommand gets here after nothingToMeasure has
  // found at least one battery with a draw.
  if (!noDraw.empty()) {
    intro += names(noDraw) + (noDraw.size() == 1 ? " reports" : " report") +
             " no draw (power_now, or current_now with voltage_now): only the other batteries are measured.\n";
  }
  return intro;
}

// The measurement in real time, with a status line of the seconds left and
// the last draw while it runs (drawn on a terminal only; erased before the
// result); a cancel of `ctx` ends it.
system::DrawMeasurement measureOnScreen(const utils::Context& ctx, int seconds,
                                        const system::PowerSourceReading& start, const std::string& root) {
  utils::StatusLine status(utils::StandardOutput, std::to_string(seconds) + " s left", false);
  // The callbacks capture locals and parameters by reference, so this clock must not outlive the
  // call.
  system::MeasureClock clock;
  clock.Now = [] { return Clock::now(); };
  clock.WaitUntil = [&](Clock::time_point until) {
    for (;;) {
      // The cast drops fractions of a millisecond, so a wait with less than 1 ms left counts as
      // over. Cancellation is checked at that point too, so a deadline already past still reports
      // it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return !ctx.Cancelled();
      // Waits in slices of at most TickInterval, so that the status line keeps moving between
      // samples; a cancel during a slice returns false, which ends the measurement.
      if (ctx.WaitCancelled(std::min(left, std::chrono::milliseconds(utils::StatusLine::TickInterval)))) {
        return false;
      }
      status.Tick();
    }
  };
  clock.Sampled = [&](int done, double watts) {
    status.SetText(std::to_string(seconds - done) + " s left, " + oneDecimal(watts) + " W");
    status.Tick();
  };
  // The status line is destroyed on return, before MeasureCommand prints the result.
  return system::MeasureBatteryDraw(seconds, start, clock, root);
}

// What went on during the measurement: seconds without a draw, and an early
// end.
std::string eventsText(const system::DrawMeasurement& m) {
  std::string text;
  if (!m.LostDraw.empty()) {
    text += names(m.LostDraw) + " reported no draw at some seconds: those seconds are left out.\n";
  }
  // Stopped is empty after a full run, "interrupted" after a cancel, and otherwise the reason the
  // machine is no longer on battery, which is quoted to the user.
  if (m.Stopped == "interrupted") {
    text += "The measurement was ended after " + std::to_string(m.Seconds) + " s.\n";
  } else if (!m.Stopped.empty()) {
    text += "The measurement stopped after " + std::to_string(m.Seconds) +
            " s: the machine is no longer running on its battery (" + m.Stopped + ").\n";
  }
  return text;
}

// The measurement as the measurements file records it.
Measurement recordOf(const system::DrawMeasurement& m, int64_t startedAt, const ConfigurationInEffect& configuration) {
  Measurement record;
  record.Time = startedAt;
  record.Seconds = m.Seconds;
  // Kept beside Seconds because the two can differ: seconds without a draw give no sample.
  record.Samples = static_cast<int>(m.Samples.size());
  record.MeanWatts = m.Mean;
  record.LowestWatts = m.Lowest;
  record.HighestWatts = m.Highest;
  record.EnergyAtStartWh = m.EnergyAtStartWh;
  record.CPULoad = m.CPULoad;
  record.Configuration = configuration;
  return record;
}

// `text` and whether the record was kept, which only root can do; the exit
// status.
int recordAndTell(const Measurement& record, const std::string& text, utils::Console& console,
                  const std::string& root) {
  // Lacking root still counts as success, since the figure has been measured and shown; a failed
  // write as root returns 1.
  if (!utils::IsRoot()) {
    console.Print(text + "Not recorded: only root can write " + std::string(MeasurementsPath) +
                  ". Run sudo kelvora --measure to keep the figure for kelvora --report.\n");
    return 0;
  }
  if (auto recorded = RecordMeasurement(record, root); !recorded) {
    console.Print(text + "Not recorded: " + recorded.error().Text() + "\n");
    return 1;
  }
  console.Print(text + "Recorded in " + std::string(MeasurementsPath) +
                "; kelvora --report compares the configurations.\n");
  return 0;
}

}  // namespace

std::string DrawResultLine(const system::DrawMeasurement& m) {
  std::string line = "Battery draw over " + std::to_string(m.Seconds) + " s: " + oneDecimal(m.Mean) +
                     " W on average (lowest " + oneDecimal(m.Lowest) + " W, highest " + oneDecimal(m.Highest) +
                     " W).";
  // The mean must be above zero, as it is the divisor. With 45 Wh left at 9.3 W the quotient is
  // about 4.84 h, shown as "4 h 50 min".
  if (m.EnergyAtEndWh && m.Mean > 0) {
    line += " At this rate the " + oneDecimal(*m.EnergyAtEndWh) + " Wh left last about " +
            duration(*m.EnergyAtEndWh / m.Mean) + ".";
  }
  return line + "\n";
}

int MeasureCommand(const utils::Context& ctx, const utils::Logger& logger, utils::Console& console, int seconds,
                   const std::string& root) {
  const system::PowerSourceReading start = system::ReadPowerSources(root);
  if (const std::string why = nothingToMeasure(start); !why.empty()) {
    console.Print(why);
    return 1;
  }
  // Read before sampling starts, so the record names the configuration in place when the
  // measurement began.
  const ConfigurationInEffect configuration = configurationInEffect(logger, root);
  const int64_t startedAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  console.Print(introText(seconds, start));

  const system::DrawMeasurement m = measureOnScreen(ctx, seconds, start, root);
  std::string text = eventsText(m);
  // An early end, by Ctrl-C or by plugging in, does not by itself discard the result: it is still
  // recorded if it lasted MinMeasureSeconds and has samples. Returning here also keeps
  // DrawResultLine from describing an empty measurement.
  if (m.Seconds < MinMeasureSeconds || m.Samples.empty()) {
    console.Print(text + "Too short to tell: a measurement needs at least " + std::to_string(MinMeasureSeconds) +
                  " s. Nothing is recorded.\n");
    return 1;
  }
  text += DrawResultLine(m);
  return recordAndTell(recordOf(m, startedAt, configuration), text, console, root);
}

utils::Result<std::string> ReportCommand(bool json, const std::string& root) {
  auto file = ReadMeasurements(root);
  if (!file) return std::unexpected(file.error());
  if (json) return ReportJSON(*file);
  // Local time is applied only to the readable report, through this callback; the JSON form is
  // built without it.
  return ReportText(*file, [](int64_t unix) {
    return tlp::FormatLocalTime(types::TimePoint(std::chrono::seconds(unix)));
  });
}

std::string MeasureTieIn(const std::optional<tlp::MergedConfig>& before, const std::string& root) {
  std::string text;
  if (before) {
    const std::string digest = ConfigurationDigest(*before);
    // A measurements file that cannot be read just leaves the sentence out, as it is an extra to
    // the result of the run.
    if (auto file = ReadMeasurements(root)) {
      std::vector<Measurement> earlier;
      for (const Measurement& m : file->Measurements) {
        if (m.Configuration.Digest == digest) earlier.push_back(m);
      }
      // front() needs a non-empty summary, hence the check. The list holds a single digest, so the
      // first summary is the one for the replaced configuration.
      if (!earlier.empty()) {
        const ConfigurationSummary s = SummarizeMeasurements(earlier).front();
        text += "With the configuration replaced, the battery drew " + oneDecimal(s.MeanWatts) +
                " W on average (" + utils::CountText(static_cast<std::size_t>(s.Count), "measurement") +
                ").\n";
      }
    }
  }
  // An empty reason means the machine is on battery. Otherwise the hint is omitted, because
  // nothingToMeasure would turn the command away.
  if (system::ReadPowerSources(root).NotOnBattery().empty()) {
    text += "Run kelvora --measure now and again later; kelvora --report compares the configurations.\n";
  }
  return text;
}

}  // namespace kelvora::app

// What the measurements say, per TLP configuration, oldest first: when each
// configuration came into effect, how many measurements it has and their mean
// draw, the change against the configuration before it, and a bar scaled to
// the largest draw. A figure of fewer than MinMeasurements measurements, or of
// measurements whose CPU load differs by more than WideLoadSpread points, is
// only a hint. As text for the screen, or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/measurements.h"

namespace kelvora::app {

inline constexpr int MinMeasurements = 3;
inline constexpr double WideLoadSpread = 20;  // percentage points

struct ConfigurationSummary {
  ConfigurationInEffect Configuration;  // as its first measurement names it
  // When it came into effect: the time of its TLP file, else its first
  // measurement's.
  int64_t Since = 0;
  int Count = 0;
  double MeanWatts = 0;
  // Against the configuration before it, in percent; nothing for the first.
  std::optional<double> ChangePercent;
  // The CPU load of its measurements, lowest and highest; nothing when none
  // is known.
  std::optional<double> LowestLoad;
  std::optional<double> HighestLoad;
  // Why the figure is only a hint; empty when it is not.
  std::vector<std::string> Hints;
};

// The measurements grouped by configuration (its digest), in the order the
// configurations came into effect.
std::vector<ConfigurationSummary> SummarizeMeasurements(const std::vector<Measurement>& measurements);

// The report as the screen shows it; `formatTime` writes a point in time
// (Unix seconds) in local time.
std::string ReportText(const MeasurementsFile& file, const std::function<std::string(int64_t)>& formatTime);
// The same, as one JSON document (and a line feed).
std::string ReportJSON(const MeasurementsFile& file);

}  // namespace kelvora::app

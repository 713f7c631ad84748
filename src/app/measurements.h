// The measurements file: one JSON line per measurement of the battery's
// draw, with the TLP configuration in effect while it ran, so that the
// report can compare configurations. Root keeps it at
// /var/lib/kelvora/measurements (0644), appends each line with O_APPEND, and
// keeps it below 1 MiB by dropping the oldest lines. A line:
//   {"time":1767582727,"seconds":60,"samples":60,"mean_w":7.9,"lowest_w":6.1,
//    "highest_w":12.4,"energy_start_wh":38.2,"cpu_load_pct":12.5,
//    "config":{"digest":"3f2a...","file":"/etc/tlp.conf","file_time":1767580000}}
// energy_start_wh and cpu_load_pct are null when not known, as is file_time
// when there is no TLP file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/merged_config.h"
#include "utils/error.h"

namespace kelvora::app {

inline constexpr std::string_view MeasurementsDir = "/var/lib/kelvora";
inline constexpr std::string_view MeasurementsPath = "/var/lib/kelvora/measurements";
inline constexpr std::size_t MaxMeasurementsBytes = std::size_t{1} << 20;

// The configuration TLP uses: the digest of its merged settings, and the TLP
// file that belongs to it.
struct ConfigurationInEffect {
  std::string Digest;  // SHA-256 of the settings in name order; empty: not known
  std::string File;    // "/etc/tlp.conf"
  std::optional<int64_t> FileTime;  // its modification, Unix seconds; nothing: no such file
  bool operator==(const ConfigurationInEffect&) const = default;
};

struct Measurement {
  int64_t Time = 0;  // its start, Unix seconds
  int Seconds = 0;
  int Samples = 0;
  double MeanWatts = 0;
  double LowestWatts = 0;
  double HighestWatts = 0;
  std::optional<double> EnergyAtStartWh;
  std::optional<double> CPULoad;  // percent
  ConfigurationInEffect Configuration;
  bool operator==(const Measurement&) const = default;
};

// The digest of what TLP uses: every setting's "NAME=value" line, in name
// order. Where a value comes from does not count.
std::string ConfigurationDigest(const tlp::MergedConfig& merged);
// The configuration in effect with these files (`root` is taken off the file
// name the record keeps; only tests set it).
ConfigurationInEffect CurrentConfiguration(const tlp::TLPConfigFiles& files, const std::string& root = "");

// Appends the measurement's line, first dropping the oldest lines when the
// file would pass MaxMeasurementsBytes ("failed to record the measurement:
// %w"). `root` prefixes the path; only tests set it.
utils::Status RecordMeasurement(const Measurement& m, const std::string& root = "");

struct MeasurementsFile {
  std::vector<Measurement> Measurements;  // in file order, oldest first
  int Unreadable = 0;                     // lines that are no measurement
};
// Every measurement of the file; none when there is no file yet ("failed to
// read the measurements: %w" when it cannot be read).
utils::Result<MeasurementsFile> ReadMeasurements(const std::string& root = "");

}  // namespace kelvora::app

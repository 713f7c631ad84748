/*
 * Turns battery measurements into single lines of JSON, keeps them in one size-limited file and
 * reads them back. RecordMeasurement formats a measurement, trims the file when the new line would
 * pass the limit, then appends; ReadMeasurements parses the same lines and counts those it cannot
 * use. Writer and parser share their key names only by convention, so a key changed in one must
 * change in the other. CurrentConfiguration supplies the configuration part of a record, whose
 * digest stays equal as long as the merged settings do.
 */
#include "app/measurements.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/text_forms.h"
#include "utils/digest.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

using nlohmann::json;

// Where trimming leaves the file: well below the limit, so that the next
// appends do not each rewrite it.
constexpr std::size_t trimmedBytes = MaxMeasurementsBytes / 4 * 3;

// Watts, watt-hours and percent to the hundredth: the file stays short and
// the figures compare as they are shown.
double rounded(double value) { return std::round(value * 100) / 100; }

// An unknown value is written as null rather than 0, so that it stays distinct from a real reading
// of zero.
json optionalNumber(const std::optional<double>& value) {
  return value ? json(rounded(*value)) : json(nullptr);
}

// A missing key and a null both mean not known and leave ok alone; a value of another type, such
// as a string, clears it. It is never set back to true, so several calls can share one flag.
std::optional<double> numberOrNull(const json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) ok = false;
  return it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
}

// The newest lines of `content` that fit with `line` in trimmedBytes.
std::string newestLines(std::string_view content, std::string_view line) {
  std::size_t keep = content.size();
  std::size_t from = 0;
  // Drops whole lines from the front, oldest first, until the rest and the new line fit in 786432
  // bytes: with a new line of 200 bytes, at most 786232 are kept.
  while (keep + line.size() > trimmedBytes && from < content.size()) {
    std::size_t nl = content.find('\n', from);
    from = nl == std::string_view::npos ? content.size() : nl + 1;
    keep = content.size() - from;
  }
  return std::string(content.substr(from));
}

}  // namespace

std::string ConfigurationDigest(const tlp::MergedConfig& merged) {
  std::string lines;
  // A=1 and B=2 are hashed as "A=1\nB=2\n". Changing this form would change the digests, and
  // records already in the file would no longer compare equal to new ones.
  for (const auto& [name, setting] : merged) lines += name + "=" + setting.Value + "\n";
  return utils::SHA256Hex(lines);
}

ConfigurationInEffect CurrentConfiguration(const tlp::TLPConfigFiles& files, const std::string& root) {
  ConfigurationInEffect config;
  config.Digest = ConfigurationDigest(tlp::MergeConfig(files));
  // With root "/tmp/t", "/tmp/t/etc/tlp.conf" is recorded as "/etc/tlp.conf"; an empty root
  // removes nothing.
  config.File = files.UserPath.substr(files.UserPath.starts_with(root) ? root.size() : 0);
  if (auto info = utils::StatFile(files.UserPath); info && *info) {
    config.FileTime = std::chrono::duration_cast<std::chrono::seconds>((*info)->Modified.time_since_epoch()).count();
  }
  return config;
}

std::string MeasurementLine(const Measurement& m) {
  // In this order, as the manual page shows it: each value written by the
  // JSON writer, the keys in place.
  const auto value = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  // Joined by hand because the library's default object type sorts its keys, which would put
  // config first. Strings still pass through the JSON writer, which escapes a line break, so that
  // a record stays on one line.
  return "{\"time\":" + value(m.Time) + ",\"seconds\":" + value(m.Seconds) + ",\"samples\":" + value(m.Samples) +
         ",\"mean_w\":" + value(rounded(m.MeanWatts)) + ",\"lowest_w\":" + value(rounded(m.LowestWatts)) +
         ",\"highest_w\":" + value(rounded(m.HighestWatts)) + ",\"energy_start_wh\":" +
         value(optionalNumber(m.EnergyAtStartWh)) + ",\"cpu_load_pct\":" + value(optionalNumber(m.CPULoad)) +
         ",\"config\":{\"digest\":" + value(m.Configuration.Digest) + ",\"file\":" + value(m.Configuration.File) +
         ",\"file_time\":" + value(m.Configuration.FileTime ? json(*m.Configuration.FileTime) : json(nullptr)) +
         "}}";
}

std::optional<Measurement> ParseMeasurementLine(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and so is refused by
  // the next check.
  json line = json::parse(text, nullptr, false);
  if (!line.is_object()) return std::nullopt;
  Measurement m;
  const auto integer = [&line](const char* key, auto& field) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_integer()) return false;
    field = it->get<std::remove_reference_t<decltype(field)>>();
    return true;
  };
  const auto number = [&line](const char* key, double& field) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number() || !std::isfinite(it->get<double>())) return false;
    field = it->get<double>();
    return true;
  };
  // Whole numbers must be written as such: 60 is taken, 60.0 makes the line unreadable.
  if (!integer("time", m.Time) || !integer("seconds", m.Seconds) || !integer("samples", m.Samples)) return std::nullopt;
  if (!number("mean_w", m.MeanWatts) || !number("lowest_w", m.LowestWatts) || !number("highest_w", m.HighestWatts)) {
    return std::nullopt;
  }
  bool ok = true;
  m.EnergyAtStartWh = numberOrNull(line, "energy_start_wh", ok);
  m.CPULoad = numberOrNull(line, "cpu_load_pct", ok);
  auto config = line.find("config");
  if (!ok || config == line.end() || !config->is_object()) return std::nullopt;
  auto digest = config->find("digest");
  auto file = config->find("file");
  auto fileTime = config->find("file_time");
  if (digest == config->end() || !digest->is_string() || file == config->end() || !file->is_string()) {
    return std::nullopt;
  }
  m.Configuration.Digest = digest->get<std::string>();
  m.Configuration.File = file->get<std::string>();
  // A missing, null or non-integer time leaves the field empty without refusing the line.
  if (fileTime != config->end() && fileTime->is_number_integer()) m.Configuration.FileTime = fileTime->get<int64_t>();
  return m;
}

utils::Status RecordMeasurement(const Measurement& m, const std::string& root) {
  const std::string path = root + std::string(MeasurementsPath);
  const std::string line = MeasurementLine(m) + "\n";
  auto record = [&]() -> utils::Status {
    if (auto made = utils::MakeDirs(root + std::string(MeasurementsDir), 0755); !made) return made;
    // Only this writes the file, so it never holds much more than the limit;
    // a file that cannot be read here is left for the append to report.
    if (auto content = utils::ReadFileContent(path, MaxMeasurementsBytes * 2);
        content && content->size() + line.size() > MaxMeasurementsBytes) {
      // The oldest lines go; the file is replaced whole, its mode kept.
      auto replacement = utils::FileReplacement::Open(path, 0644);
      if (!replacement) return std::unexpected(replacement.error());
      // The new line only counts towards the size here; the append after the commit writes it.
      if (auto w = replacement->Write(newestLines(*content, line)); !w) return w;
      if (auto c = replacement->Commit(); !c) return c;
    }
    return utils::AppendToFile(path, line, 0644);
  }();
  if (!record) return utils::Wrap("failed to record the measurement", record.error());
  return {};
}

utils::Result<MeasurementsFile> ReadMeasurements(const std::string& root) {
  const std::string path = root + std::string(MeasurementsPath);
  MeasurementsFile file;
  if (!utils::FileExists(path)) return file;
  auto content = utils::ReadFileContent(path, MaxMeasurementsBytes * 2);
  if (!content) return utils::Wrap("failed to read the measurements", content.error());
  utils::ForEachLine(*content, [&](std::string_view line) {
    // Blank lines are skipped without counting as unreadable.
    if (utils::TrimSpace(line).empty()) return;
    if (auto m = ParseMeasurementLine(line)) {
      file.Measurements.push_back(std::move(*m));
    } else {
      ++file.Unreadable;
    }
  });
  return file;
}

}  // namespace kelvora::app

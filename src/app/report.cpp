/*
 * Groups battery measurements by configuration and writes the comparison as text or as JSON. Both
 * writers start from SummarizeMeasurements, so they agree on groups, order and hints and differ
 * only in form and rounding. The summary is built in passes whose order matters: sums and loads
 * are gathered per digest, then turned into means and ranges, then the groups are sorted by time,
 * and only then is each compared with the one before it. Nothing is kept between calls.
 */
#include "app/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace kelvora::app {
namespace {

using nlohmann::json;

constexpr int barWidth = 40;
constexpr std::size_t shortDigest = 12;

std::string watts(double w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f W", w);
  return buf;
}

// Rounds to whole percents, halves away from zero: 12.6 gives "+13 %", -12.6 gives "-13 %" with
// the sign from the number itself. Anything that rounds to zero, such as -0.4, is "0 %" without a
// sign.
std::string percent(double p) {
  const long long whole = std::llround(p);
  if (whole == 0) return "0 %";
  return (whole > 0 ? "+" : "") + std::to_string(whole) + " %";
}

double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

// The digest alone decides the group, so measurements whose digest is empty share one. No
// measurements give an empty result.
std::vector<ConfigurationSummary> SummarizeMeasurements(const std::vector<Measurement>& measurements) {
  std::vector<ConfigurationSummary> summaries;
  std::map<std::string, std::size_t> byDigest;
  std::vector<double> sums;
  std::vector<std::vector<double>> loads;
  for (const Measurement& m : measurements) {
    // The index is used only when the digest is new; digests A, B, A give 0, 1, 0. It points into
    // summaries, sums and loads alike, so the three must grow together. An index stays valid when
    // the vectors reallocate, a pointer would not.
    auto [it, added] = byDigest.try_emplace(m.Configuration.Digest, summaries.size());
    if (added) {
      ConfigurationSummary& s = summaries.emplace_back();
      s.Configuration = m.Configuration;
      s.Since = m.Configuration.FileTime.value_or(m.Time);
      sums.push_back(0);
      loads.emplace_back();
    }
    ConfigurationSummary& s = summaries[it->second];
    ++s.Count;
    sums[it->second] += m.MeanWatts;
    // A measurement without a known load still counts in the mean, but not in the load range.
    if (m.CPULoad) loads[it->second].push_back(*m.CPULoad);
  }
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    ConfigurationSummary& s = summaries[i];
    // Count is at least 1 here, since a group is made by its first measurement.
    s.MeanWatts = sums[i] / s.Count;
    if (!loads[i].empty()) {
      // Lowest and highest are set together or not at all; ReportJSON relies on this when it tests
      // only the lowest.
      s.LowestLoad = *std::min_element(loads[i].begin(), loads[i].end());
      s.HighestLoad = *std::max_element(loads[i].begin(), loads[i].end());
    }
  }
  // In the order they came into effect; a tie keeps the order of the file.
  std::vector<std::size_t> order(summaries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return summaries[a].Since < summaries[b].Since; });
  std::vector<ConfigurationSummary> sorted;
  // Moving empties the entries of summaries, so this comes after the sort, which still reads their
  // Since.
  for (std::size_t i : order) sorted.push_back(std::move(summaries[i]));

  for (std::size_t i = 0; i < sorted.size(); ++i) {
    ConfigurationSummary& s = sorted[i];
    if (s.Count < MinMeasurements) {
      s.Hints.push_back("fewer than " + std::to_string(MinMeasurements) + " measurements");
    }
    // The loads of this configuration's measurements and of those it is
    // compared with.
    std::optional<double> low = s.LowestLoad, high = s.HighestLoad;
    if (i > 0) {
      const ConfigurationSummary& before = sorted[i - 1];
      // From 8 W before to 6 W now is (6 - 8) / 8 * 100 = -25. A mean of 0 before leaves the
      // change unset instead of dividing by zero.
      if (before.MeanWatts > 0) s.ChangePercent = (s.MeanWatts - before.MeanWatts) / before.MeanWatts * 100;
      // Widens local copies, so the summary keeps its own range. Loads of 5 to 12 after a
      // configuration with 10 to 30 are judged as 5 to 30: 25 points, which earns the hint.
      // Exactly 20 points do not.
      if (before.LowestLoad) low = low ? std::min(*low, *before.LowestLoad) : *before.LowestLoad;
      if (before.HighestLoad) high = high ? std::max(*high, *before.HighestLoad) : *before.HighestLoad;
    }
    if (low && high && *high - *low > WideLoadSpread) {
      s.Hints.push_back("the CPU load differed widely (" + std::to_string(std::lround(*low)) + " % to " +
                        std::to_string(std::lround(*high)) + " %)");
    }
  }
  return sorted;
}

std::string ReportText(const MeasurementsFile& file, const std::function<std::string(int64_t)>& formatTime) {
  std::string text;
  if (file.Unreadable > 0) {
    text += utils::CountText(static_cast<std::size_t>(file.Unreadable), "line") + " of " +
            std::string(MeasurementsPath) + " could not be read and " + (file.Unreadable == 1 ? "is" : "are") +
            " left out.\n";
  }
  const std::vector<ConfigurationSummary> summaries = SummarizeMeasurements(file.Measurements);
  if (summaries.empty()) {
    return text +
           "No measurements yet. Run kelvora --measure as root while on battery; kelvora --report then compares "
           "the configurations.\n";
  }
  double largest = 0;
  for (const ConfigurationSummary& s : summaries) largest = std::max(largest, s.MeanWatts);

  text += "Battery draw per TLP configuration, oldest first (" +
          utils::CountText(file.Measurements.size(), "measurement") + "):\n";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const ConfigurationSummary& s = summaries[i];
    const std::string number = std::to_string(i + 1);
    // A digest is not known when TLP's files could not be read then.
    const std::string digest =
        s.Configuration.Digest.empty() ? "not known" : s.Configuration.Digest.substr(0, shortDigest);
    text += "\n" + number + ". Since " + formatTime(s.Since) + " (" + s.Configuration.File + ", configuration " +
            digest + ")\n";
    text += "   " + utils::CountText(static_cast<std::size_t>(s.Count), "measurement") + ", " + watts(s.MeanWatts) +
            " on average";
    // i counts from 0 and the printed numbers from 1, so i is the printed number of the
    // configuration before this one.
    if (s.ChangePercent) text += ", " + percent(*s.ChangePercent) + " against configuration " + std::to_string(i);
    text += "\n";
    // With a largest mean of 10 W, 6.2 W gives 24.8, so 25 marks and 15 spaces. No mean exceeds
    // the largest, which keeps the padding below from going negative; cast to size_t, a negative
    // count would be huge.
    int length = largest > 0 ? static_cast<int>(std::lround(s.MeanWatts / largest * barWidth)) : 0;
    // A small draw still shows one mark: 0.1 W against 10 W would round to none.
    if (length == 0 && s.MeanWatts > 0) length = 1;
    text += "   " + std::string(static_cast<std::size_t>(length), '#') +
            std::string(static_cast<std::size_t>(barWidth - length), ' ') + " " + watts(s.MeanWatts) + "\n";
    if (!s.Hints.empty()) {
      text += "   Only a hint: ";
      for (std::size_t h = 0; h < s.Hints.size(); ++h) text += (h > 0 ? "; " : "") + s.Hints[h];
      text += ".\n";
    }
  }
  return text;
}

// Unknown figures are written as null, not left out, so each configuration has the same members.
// The digest is given in full, unlike in the text.
std::string ReportJSON(const MeasurementsFile& file) {
  json configurations = json::array();
  for (const ConfigurationSummary& s : SummarizeMeasurements(file.Measurements)) {
    json c = json::object();
    c["digest"] = s.Configuration.Digest;
    c["file"] = s.Configuration.File;
    c["file_time"] = s.Configuration.FileTime ? json(*s.Configuration.FileTime) : json(nullptr);
    c["since"] = s.Since;
    c["measurements"] = s.Count;
    c["mean_w"] = round2(s.MeanWatts);
    c["change_pct"] = s.ChangePercent ? json(round2(*s.ChangePercent)) : json(nullptr);
    c["cpu_load_pct"] = s.LowestLoad ? json{{"lowest", round2(*s.LowestLoad)}, {"highest", round2(*s.HighestLoad)}}
                                     : json(nullptr);
    c["hint"] = !s.Hints.empty();
    c["hints"] = s.Hints;
    configurations.push_back(std::move(c));
  }
  json report = json::object();
  report["measurements_file"] = std::string(MeasurementsPath);
  report["measurements"] = file.Measurements.size();
  report["unreadable_lines"] = file.Unreadable;
  report["configurations"] = std::move(configurations);
  // With the library's default handler, dump throws on text that is not UTF-8; here such bytes
  // become U+FFFD and the report is still written.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kelvora::app

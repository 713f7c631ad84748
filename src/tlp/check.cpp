#include "tlp/check.h"

#include <algorithm>
#include <optional>

#include "tlp/catalog.h"
#include "tlp/config_file.h"
#include "tlp/merged_config.h"
#include "tlp/setting_rules.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

// The closest-name search looks at names of at most this length: no TLP name
// is longer than 40 letters, and a longer key is no slip of one.
constexpr std::size_t longestSuggestedKey = 64;


// The first character of `value` TLP's reader does not take, whole (all the
// bytes of a UTF-8 sequence).
std::string firstForeignChar(std::string_view value, bool brackets) {
  for (std::size_t pos = 0; pos < value.size();) {
    utils::DecodedRune d = utils::DecodeRune(value, pos);
    char c = value[pos];
    if (d.size != 1 || !IsTLPValueChar(c, brackets)) {
      return std::string(value.substr(pos, d.size));
    }
    pos += d.size;
  }
  return {};
}

// Edit distance with adjacent transpositions (optimal string alignment), so
// that a swapped pair of letters counts as one slip.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The release the checks use. A known release is taken as it is. An unknown
// one is taken to be at least the reference release for renames and removals
// (older names are reported), and new enough for every parameter.
struct Target {
  std::optional<Release> installed;
  bool suggest = true;
  Release floor() const { return installed.value_or(ReferenceRelease); }
  bool knows(const Parameter& p) const { return !installed || p.Since <= *installed; }
  bool gone(const Parameter& p) const { return p.Until && *p.Until <= floor(); }
};

// The name of a parameter the release reads that is nearest to `name`, when
// it is near enough to be the one meant: at most a quarter of its letters
// (and never fewer than two) apart.
std::string closestName(std::string_view name, const Target& target) {
  if (!target.suggest || name.size() > longestSuggestedKey) return {};
  std::string upper = utils::ToUpper(name);
  const std::size_t limit = std::max<std::size_t>(2, upper.size() / 4);
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const Parameter& p : Parameters()) {
    if (!target.knows(p) || target.gone(p)) continue;
    for (const std::string& candidate : p.Names()) {
      if (candidate == name) continue;
      // The lengths alone bound the distance from below.
      std::size_t gap = candidate.size() > upper.size() ? candidate.size() - upper.size() : upper.size() - candidate.size();
      if (gap >= bestDistance) continue;
      std::size_t distance = editDistance(upper, candidate);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = candidate;
      }
    }
  }
  return best;
}

std::string withSuggestion(std::string text, const std::string& suggestion) {
  if (!suggestion.empty()) text += "; did you mean " + suggestion + "?";
  return text;
}

// What the release's reader makes of the line the file would hold.
bool readAsWritten(const Target& target, const std::string& key, const std::string& value) {
  auto line = ParseConfigLine(key + "=" + SettingValueText(value), target.installed);
  return line && !line->Append && line->Name == key && line->Value == value;
}

// How TLP reads the numbers and letters of its early WIFI_PWR syntax.
std::optional<std::string> wifiNote(std::string_view key, std::string_view value) {
  if (!key.starts_with("WIFI_PWR_ON_")) return std::nullopt;
  if (value == "0" || value == "1" || value == "N") return "TLP reads " + std::string(value) + " as off";
  if (value == "2" || value == "3" || value == "4" || value == "5" || value == "6" || value == "Y") {
    return "TLP reads " + std::string(value) + " as on";
  }
  return std::nullopt;
}

std::optional<Finding> checkOne(const Target& target, const std::string& key, const std::string& value) {
  if (auto valid = ValidateSetting(key, value); !valid) {
    return Finding{key, FindingKind::Refused, "refused when applying: " + valid.error().Text(), {}};
  }
  if (!IsTLPName(key)) {
    std::string suggestion = closestName(key, target);
    return Finding{key, FindingKind::Dropped,
                   withSuggestion("TLP skips this line: a name is upper-case letters and underscores, "
                                  "with digits only at its end",
                                  suggestion),
                   suggestion};
  }
  if (!readAsWritten(target, key, value)) {
    const bool brackets = target.installed && *target.installed >= Release{1, 10};
    std::string foreign = firstForeignChar(value, brackets);
    std::string text = foreign.empty() ? "TLP skips this line: its reader does not take this value"
                                       : "TLP skips this line: its value holds \"" + foreign + "\"";
    return Finding{key, FindingKind::Dropped,
                   text + (brackets ? "; TLP reads only letters, digits, blanks and - _ . : [ ]"
                                    : "; TLP reads only letters, digits, blanks and - _ . :"),
                   {}};
  }

  const Parameter* p = FindParameter(key);
  if (p == nullptr) {
    std::string suggestion = closestName(key, target);
    return Finding{key, FindingKind::UnknownSetting, withSuggestion("not a TLP setting", suggestion), suggestion};
  }
  if (target.gone(*p)) {
    std::string since = ReleaseText(*p->Until);
    if (!p->RenamedTo.empty()) {
      std::string to(p->RenamedTo);
      const Parameter* renamed = FindParameter(to);
      if (renamed != nullptr && !Accepts(renamed->Values, value)) {
        return Finding{key, FindingKind::UnacceptedValue,
                       "TLP reads it as " + to + ", which expects " + Describe(renamed->Values), to};
      }
      return Finding{key, FindingKind::Renamed, "TLP reads it as " + to + " since " + since, to};
    }
    std::string text = "TLP no longer reads this setting: removed in " + since;
    if (!p->Note.empty()) text += " (" + std::string(p->Note) + ")";
    return Finding{key, FindingKind::UnknownSetting, text, {}};
  }
  if (!target.knows(*p)) {
    return Finding{key, FindingKind::UnknownSetting,
                   "TLP " + ReleaseText(*target.installed) + " does not know this setting: it came with " +
                       ReleaseText(p->Since),
                   {}};
  }
  if (!Accepts(p->Values, value)) {
    return Finding{key, FindingKind::UnacceptedValue, "TLP expects " + Describe(p->Values), {}};
  }
  if (auto note = wifiNote(key, value)) return Finding{key, FindingKind::Note, *note, {}};
  return std::nullopt;
}

bool offers(const std::vector<std::string>& offered, std::string_view value) {
  return std::find(offered.begin(), offered.end(), value) != offered.end();
}

std::optional<Finding> notOffered(const std::string& key, const std::vector<std::string>& offered) {
  return Finding{key, FindingKind::UnacceptedValue, "this machine offers: " + utils::Join(offered, " "), {}};
}

// The same setting checked against what this machine offers; nothing when it
// fits, or when what the machine offers is not known.
std::optional<Finding> checkMachine(const types::SystemInfo& machine, const std::string& key, const std::string& value) {
  if (value.empty()) return std::nullopt;
  const types::PowerFacts& power = machine.Power;
  auto is = [&key](std::string_view stem) { return key.starts_with(stem); };
  if (is("CPU_SCALING_GOVERNOR_ON_")) {
    if (!power.Governors.empty() && !offers(power.Governors, value)) return notOffered(key, power.Governors);
  } else if (is("CPU_ENERGY_PERF_POLICY_ON_")) {
    const auto policy = KernelEnergyPolicy(value);
    if (policy && !power.EnergyPerfPreferences.empty() && !offers(power.EnergyPerfPreferences, *policy)) {
      return notOffered(key, power.EnergyPerfPreferences);
    }
  } else if (is("PLATFORM_PROFILE_ON_")) {
    if (!power.PlatformProfiles.empty() && !offers(power.PlatformProfiles, value)) {
      return notOffered(key, power.PlatformProfiles);
    }
  } else if (is("PCIE_ASPM_ON_")) {
    if (!power.ASPMPolicies.empty() && !offers(power.ASPMPolicies, value)) return notOffered(key, power.ASPMPolicies);
  } else if (is("START_CHARGE_THRESH_") || is("STOP_CHARGE_THRESH_")) {
    const std::string battery = key.substr(key.rfind('_') + 1);
    for (const types::BatteryCareInfo& b : power.Batteries) {
      if (b.TLPName != battery) continue;
      if (b.Thresholds == false) {
        return Finding{key, FindingKind::UnacceptedValue, "battery " + b.Name + " has no charge thresholds to set", {}};
      }
      return std::nullopt;
    }
    // Batteries known, none of them this one.
    if (!power.Batteries.empty()) {
      return Finding{key, FindingKind::UnacceptedValue, "this machine has no battery " + battery, {}};
    }
  } else if (is("DISK_APM_LEVEL_ON_") || is("DISK_SPINDOWN_TIMEOUT_ON_")) {
    const auto& disks = machine.Hardware.StorageDevices;
    // Every disk known to be solid state or on another bus than SATA.
    const bool noneTakesIt = !disks.empty() && std::all_of(disks.begin(), disks.end(), [](const types::StorageInfo& d) {
      return !d.Rotational || (!d.Bus.empty() && d.Bus != "sata");
    });
    if (noneTakesIt) {
      return Finding{key, FindingKind::Note, "no effect here: no disk of this machine is a rotational SATA disk", {}};
    }
  }
  return std::nullopt;
}

std::optional<int64_t> threshold(const types::StringMap& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return std::nullopt;
  const std::string& text = it->second;
  if (!utils::AllDigits(text) || text.size() > 9) return std::nullopt;
  return utils::ParseInt64(text);
}

// Whether the machine's battery of that TLP name takes a stop level alone.
bool stopAlone(const types::SystemInfo* machine, const std::string& battery) {
  if (machine == nullptr) return false;
  for (const types::BatteryCareInfo& b : machine->Power.Batteries) {
    if (b.TLPName == battery && b.Thresholds == true && !b.StartThreshold) return true;
  }
  return false;
}

// TLP skips a battery's thresholds when its pair cannot work: a start
// threshold outside 0 to 99, a start not below the stop, or a stop threshold
// given without the start threshold its drivers set first.
void checkThresholdPairs(const types::StringMap& settings, const types::SystemInfo* machine,
                         std::vector<Finding>& findings) {
  auto flagged = [&findings](const std::string& key) {
    return std::any_of(findings.begin(), findings.end(), [&key](const Finding& f) { return f.Key == key; });
  };
  const Parameter* start = FindParameter("START_CHARGE_THRESH_BAT0");
  if (start == nullptr) return;
  for (int n = start->FirstNumber; n <= start->LastNumber; ++n) {
    const std::string battery = "BAT" + std::to_string(n);
    const std::string startKey = "START_CHARGE_THRESH_" + battery;
    const std::string stopKey = "STOP_CHARGE_THRESH_" + battery;
    if (flagged(startKey) || flagged(stopKey)) continue;
    std::optional<int64_t> startValue = threshold(settings, startKey);
    std::optional<int64_t> stopValue = threshold(settings, stopKey);
    std::string why;
    if (startValue && stopValue && *startValue >= *stopValue) {
      why = startKey + " must be below " + stopKey;
    } else if (stopValue && !startValue && !stopAlone(machine, battery)) {
      why = stopKey + " needs " + startKey + " beside it";
    } else {
      continue;
    }
    const std::string text = "TLP skips the charge thresholds of " + battery + ": " + why;
    for (const std::string& key : {startKey, stopKey}) {
      if (settings.contains(key)) findings.push_back(Finding{key, FindingKind::UnacceptedValue, text, {}});
    }
  }
}

}  // namespace

bool LeavesOut(const Finding& finding) {
  switch (finding.Kind) {
    case FindingKind::Refused:
    case FindingKind::Dropped:
    case FindingKind::UnknownSetting:
    case FindingKind::UnacceptedValue:
      return true;
    case FindingKind::Renamed:
    case FindingKind::Note:
      return false;
  }
  return true;
}

std::vector<Finding> CheckSettings(const types::StringMap& settings, std::string_view tlpVersion,
                                   const types::SystemInfo* machine, bool suggest) {
  const Target target{ParseRelease(tlpVersion), suggest};
  std::vector<Finding> findings;
  for (const auto& [key, value] : settings) {
    std::optional<Finding> finding = checkOne(target, key, value);
    // A setting TLP takes as it stands may still be one this machine cannot.
    if (machine != nullptr && (!finding || finding->Kind == FindingKind::Note)) {
      if (auto fits = checkMachine(*machine, key, value)) finding = std::move(fits);
    }
    if (finding) findings.push_back(std::move(*finding));
  }
  checkThresholdPairs(settings, machine, findings);
  return findings;
}

FileSettings SettingsForFile(const types::StringMap& settings, const types::StringMap& rationale,
                             const std::vector<Finding>& findings) {
  FileSettings file;
  std::map<std::string, const Finding*> byKey;
  for (const Finding& f : findings) byKey.emplace(f.Key, &f);
  // Key order is the order of the file's lines: for a setting given under
  // both names, the later line is what TLP reads.
  for (const auto& [key, value] : settings) {
    auto it = byKey.find(key);
    std::string name = key;
    if (it != byKey.end()) {
      const Finding& f = *it->second;
      // A refused setting stays, so that the validation stops the apply.
      if (LeavesOut(f) && f.Kind != FindingKind::Refused) {
        file.LeftOut.push_back({key, value, f.Text});
        continue;
      }
      if (f.Kind == FindingKind::Renamed) name = f.Suggestion;
    }
    file.Settings[name] = value;
    if (auto why = rationale.find(key); why != rationale.end()) file.Rationale[name] = why->second;
  }
  return file;
}

}  // namespace kelvora::tlp

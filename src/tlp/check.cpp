#include "tlp/check.h"

#include <algorithm>
#include <optional>

#include "tlp/catalog.h"
#include "tlp/config_file.h"
#include "tlp/machine_knobs.h"
#include "tlp/release_traits.h"
#include "tlp/validation.h"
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

// The installed release as the checks see it. A known release is taken as it
// is. An unknown one is read as the assumed release is, taken to be at least
// that release for renames and removals (older names are reported), and new
// enough for every parameter.
struct CheckedRelease {
  std::optional<Release> installed;
  const ReleaseTraits& reader;
  Release floor() const { return installed.value_or(AssumedRelease); }
  bool knows(const Parameter& p) const { return !installed || p.Since <= *installed; }
  bool gone(const Parameter& p) const { return p.Until && *p.Until <= floor(); }
};

// The name of a parameter the release reads that is nearest to `name`, when
// it is near enough to be the one meant: at most a quarter of its letters
// (and never fewer than two) apart.
std::string closestName(std::string_view name, const CheckedRelease& release, bool suggest) {
  if (!suggest || name.size() > longestSuggestedKey) return {};
  std::string upper = utils::ToUpper(name);
  const std::size_t limit = std::max<std::size_t>(2, upper.size() / 4);
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const Parameter& p : Parameters()) {
    if (!release.knows(p) || release.gone(p)) continue;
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
bool readAsWritten(const CheckedRelease& release, const std::string& key, const std::string& value) {
  auto line = ParseConfigLine(key + "=" + SettingValueText(value), release.reader);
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

std::optional<Finding> checkOne(const CheckedRelease& release, bool suggest, const std::string& key,
                                const std::string& value) {
  if (auto valid = ValidateSetting(key, value); !valid) {
    return Finding{key, FindingKind::Refused, "refused when applying: " + valid.error().Text(), {}, {}};
  }
  if (!IsTLPName(key)) {
    std::string suggestion = closestName(key, release, suggest);
    return Finding{key, FindingKind::Dropped,
                   withSuggestion("TLP skips this line: a name is upper-case letters and underscores, "
                                  "with digits only at its end",
                                  suggestion),
                   suggestion, {}};
  }
  if (!readAsWritten(release, key, value)) {
    const bool brackets = release.reader.Brackets;
    std::string foreign = firstForeignChar(value, brackets);
    std::string text = foreign.empty() ? "TLP skips this line: its reader does not take this value"
                                       : "TLP skips this line: its value holds \"" + foreign + "\"";
    return Finding{key, FindingKind::Dropped,
                   text + (brackets ? "; TLP reads only letters, digits, blanks and - _ . : [ ]"
                                    : "; TLP reads only letters, digits, blanks and - _ . :"),
                   {}, {}};
  }

  const Parameter* p = FindParameter(key);
  if (p == nullptr) {
    std::string suggestion = closestName(key, release, suggest);
    return Finding{key, FindingKind::UnknownSetting, withSuggestion("not a TLP setting", suggestion), suggestion, {}};
  }
  if (release.gone(*p)) {
    std::string since = ReleaseText(*p->Until);
    if (!p->RenamedTo.empty()) {
      std::string to(p->RenamedTo);
      const Parameter* renamed = FindParameter(to);
      if (renamed != nullptr && !Accepts(renamed->Values, value)) {
        return Finding{key, FindingKind::UnacceptedValue,
                       "TLP reads it as " + to + ", which expects " + Describe(renamed->Values), to, {}};
      }
      return Finding{key, FindingKind::Renamed, "TLP reads it as " + to + " since " + since, to, {}};
    }
    std::string text = "TLP no longer reads this setting: removed in " + since;
    if (!p->Note.empty()) text += " (" + std::string(p->Note) + ")";
    return Finding{key, FindingKind::UnknownSetting, text, {}, {}};
  }
  if (!release.knows(*p)) {
    return Finding{key, FindingKind::UnknownSetting,
                   "TLP " + ReleaseText(*release.installed) + " does not know this setting: it came with " +
                       ReleaseText(p->Since),
                   {}, {}};
  }
  if (!Accepts(p->Values, value)) {
    return Finding{key, FindingKind::UnacceptedValue, "TLP expects " + Describe(p->Values), {}, {}};
  }
  if (auto note = wifiNote(key, value)) return Finding{key, FindingKind::Note, *note, {}, {}};
  return std::nullopt;
}

// The value inside one layer of enclosing quotes, when it holds no quote of
// its own and passes the validation: a model's "\"mq-deadline\"" for
// mq-deadline, which TLP reads the same from a line written with quotes.
std::optional<std::string> unquoted(const std::string& key, const std::string& value) {
  if (value.size() < 2 || value.front() != value.back() || (value.front() != '"' && value.front() != '\'')) {
    return std::nullopt;
  }
  std::string inner = value.substr(1, value.size() - 2);
  if (inner.find_first_of("\"'") != std::string::npos || !ValidateSetting(key, inner)) return std::nullopt;
  return inner;
}

// A USB ID list as TLP compares its words with a device's idVendor:idProduct
// (in lower-case hex, as sysfs writes them): IDs in upper case lower-cased,
// other words left out, each change said in `notes`.
std::string usbIDsAsCompared(const std::string& value, std::vector<std::string>& notes) {
  std::vector<std::string> kept, lowered, dropped;
  for (std::string_view word : utils::Fields(value)) {
    if (IsUSBID(word)) {
      kept.emplace_back(word);
    } else if (IsUSBID(word, true)) {
      kept.push_back(utils::ToLower(word));
      lowered.emplace_back(word);
    } else {
      dropped.emplace_back(word);
    }
  }
  if (!lowered.empty()) notes.push_back("TLP compares USB IDs in lower case, as the kernel writes them");
  if (!dropped.empty()) {
    notes.push_back("left out: " + utils::Join(dropped, " ") + " (TLP compares each word with a device's USB ID, " +
                    "vendor:product in four hex digits each, as 046d:c52b)");
  }
  return utils::Join(kept, " ");
}

// checkOne on the value the file would hold: the given one, or the same with
// its enclosing quotes taken off and its USB IDs as TLP compares them. A
// value so rewritten is written so, with a note that says how.
std::optional<Finding> checkAsWritten(const CheckedRelease& release, bool suggest, const std::string& key,
                                      const std::string& value) {
  std::string written = value;
  std::vector<std::string> notes;
  if (auto inner = unquoted(key, value)) {
    written = *inner;
    notes.push_back("its enclosing quotes are taken off");
  }
  const Parameter* p = IsTLPName(key) ? FindParameter(key) : nullptr;
  // A value TLP's reader skips is reported as such by checkOne.
  if (p != nullptr && p->Values.Kind == ValueKind::USBIDs && IsSafeValue(written) &&
      readAsWritten(release, key, written)) {
    std::string ids = usbIDsAsCompared(written, notes);
    if (ids.empty() && !utils::TrimSpace(written).empty()) {
      return Finding{key, FindingKind::UnacceptedValue, "TLP expects " + Describe(p->Values), {}, {}};
    }
    // Blanks alone stay as they are: the feature left unconfigured.
    if (!ids.empty()) written = ids;
  }
  std::optional<Finding> finding = checkOne(release, suggest, key, written);
  if (written == value) return finding;
  const std::string how = "written as " + SettingValueText(written) + ": " + utils::Join(notes, "; ");
  if (!finding) return Finding{key, FindingKind::Note, how, {}, written};
  if (!LeavesOut(*finding)) {
    finding->Text = how + "; " + finding->Text;
    finding->Written = written;
  }
  return finding;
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

Finding* findingOf(std::vector<Finding>& findings, const std::string& key) {
  for (Finding& f : findings) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

// The finding of `key`, when it leaves the setting out; nullptr otherwise.
Finding* leftOut(std::vector<Finding>& findings, const std::string& key) {
  Finding* f = findingOf(findings, key);
  return f != nullptr && LeavesOut(*f) ? f : nullptr;
}

// `finding` in place of the one of its key (a note), or added.
void putFinding(std::vector<Finding>& findings, Finding finding) {
  if (Finding* note = findingOf(findings, finding.Key)) {
    *note = std::move(finding);
  } else {
    findings.push_back(std::move(finding));
  }
}

// A battery's pair of charge thresholds.
struct ThresholdPair {
  std::string battery;  // "BAT0"
  std::string startKey, stopKey;
  std::string skips;  // "TLP skips the charge thresholds of BAT0"
};

ThresholdPair thresholdPair(int number) {
  const std::string battery = "BAT" + std::to_string(number);
  return {battery, "START_CHARGE_THRESH_" + battery, "STOP_CHARGE_THRESH_" + battery,
          "TLP skips the charge thresholds of " + battery};
}

// Why TLP skips a pair it reads whole: a start threshold not below the stop,
// or a stop threshold without the start threshold its drivers set first;
// empty when it takes the pair.
std::string whyTLPSkips(const ThresholdPair& pair, const types::StringMap& settings,
                        const types::SystemInfo* machine, const types::StringMap* elsewhere) {
  // The value TLP will use: the configuration's, else that of its other
  // files.
  auto used = [&](const std::string& key) {
    if (settings.contains(key) || elsewhere == nullptr) return threshold(settings, key);
    return threshold(*elsewhere, key);
  };
  std::optional<int64_t> startValue = used(pair.startKey);
  std::optional<int64_t> stopValue = used(pair.stopKey);
  if (startValue && stopValue && *startValue >= *stopValue) return pair.startKey + " must be below " + pair.stopKey;
  if (stopValue && !startValue && !stopAlone(machine, pair.battery)) {
    return pair.stopKey + " needs " + pair.startKey + " beside it";
  }
  return {};
}

// TLP skips a battery's thresholds when its pair cannot work: either half
// left out (out of range, not a number, not read), a start threshold not
// below the stop, or a stop threshold given without the start threshold its
// drivers set first. Then both halves are left out, since the half that
// stays would never be applied.
void checkThresholdPair(const ThresholdPair& pair, const types::StringMap& settings, const types::SystemInfo* machine,
                        const types::StringMap* elsewhere, std::vector<Finding>& findings) {
  Finding* startOut = leftOut(findings, pair.startKey);
  Finding* stopOut = leftOut(findings, pair.stopKey);
  if ((startOut != nullptr) != (stopOut != nullptr)) {
    // One half left out on its own: the other goes with it.
    Finding& out = startOut != nullptr ? *startOut : *stopOut;
    const std::string& other = startOut != nullptr ? pair.stopKey : pair.startKey;
    if (!settings.contains(other)) return;
    out.Text += "; so " + pair.skips;
    const std::string text = pair.skips + ": " + out.Key + " is left out";
    putFinding(findings, Finding{other, FindingKind::UnacceptedValue, text, {}, {}});
    return;
  }
  if (startOut != nullptr) return;  // both out, each for a reason of its own
  if (!settings.contains(pair.startKey) && !settings.contains(pair.stopKey)) return;
  const std::string why = whyTLPSkips(pair, settings, machine, elsewhere);
  if (why.empty()) return;
  const std::string text = pair.skips + ": " + why;
  for (const std::string& key : {pair.startKey, pair.stopKey}) {
    if (settings.contains(key)) putFinding(findings, Finding{key, FindingKind::UnacceptedValue, text, {}, {}});
  }
}

void checkThresholdPairs(const types::StringMap& settings, const types::SystemInfo* machine,
                         const types::StringMap* elsewhere, std::vector<Finding>& findings) {
  const Parameter* start = FindParameter("START_CHARGE_THRESH_BAT0");
  if (start == nullptr) return;
  for (int n = start->FirstNumber; n <= start->LastNumber; ++n) {
    checkThresholdPair(thresholdPair(n), settings, machine, elsewhere, findings);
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
                                   const types::SystemInfo* machine, bool suggest,
                                   const types::StringMap* elsewhere, std::span<const ReleaseTraits> releases) {
  return CheckSettings(settings, ParseRelease(tlpVersion), machine, suggest, elsewhere, releases);
}

std::vector<Finding> CheckSettings(const types::StringMap& settings, std::optional<Release> installed,
                                   const types::SystemInfo* machine, bool suggest,
                                   const types::StringMap* elsewhere, std::span<const ReleaseTraits> releases) {
  const CheckedRelease release{installed, TraitsOf(installed, releases)};
  std::vector<Finding> findings;
  types::StringMap written;  // the values as the file would hold them
  for (const auto& [key, value] : settings) {
    std::optional<Finding> finding = checkAsWritten(release, suggest, key, value);
    const std::string& asWritten = finding && finding->Written ? *finding->Written : value;
    // A setting TLP takes as it stands may still be one this machine cannot.
    if (machine != nullptr && (!finding || finding->Kind == FindingKind::Note)) {
      if (auto fits = CheckOnMachine(*machine, key, asWritten)) finding = std::move(fits);
    }
    written[key] = asWritten;
    if (finding) findings.push_back(std::move(*finding));
  }
  checkThresholdPairs(written, machine, elsewhere, findings);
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
    file.Settings[name] = it != byKey.end() && it->second->Written ? *it->second->Written : value;
    if (auto why = rationale.find(key); why != rationale.end()) file.Rationale[name] = why->second;
  }
  return file;
}

}  // namespace kelvora::tlp

#include "tlp/check.h"

#include <algorithm>
#include <optional>

#include "tlp/catalog.h"
#include "tlp/manager.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

bool isUpperOrUnderscore(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == ' ' || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The first character of `value` TLP's reader does not take, whole (all the
// bytes of a UTF-8 sequence).
std::string firstForeignChar(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    utils::DecodedRune d = utils::DecodeRune(value, pos);
    if (d.size != 1 || !isValueChar(value[pos])) return std::string(value.substr(pos, d.size));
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
  Release floor() const { return installed.value_or(ReferenceRelease); }
  bool knows(const Parameter& p) const { return !installed || p.Since <= *installed; }
  bool dropped(const Parameter& p) const { return p.Until && *p.Until <= floor(); }
};

// The name of a parameter the release reads that is nearest to `name`, when
// it is near enough to be the one meant: at most a quarter of its letters
// (and never fewer than two) apart.
std::string closestName(std::string_view name, const Target& target) {
  std::string upper = utils::ToUpper(name);
  const std::size_t limit = std::max<std::size_t>(2, upper.size() / 4);
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const Parameter& p : Parameters()) {
    if (!target.knows(p) || target.dropped(p)) continue;
    for (const std::string& candidate : p.Names()) {
      if (candidate == name) continue;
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
  if (!IsTLPValue(value)) {
    return Finding{key, FindingKind::Dropped,
                   "TLP skips this line: its value holds \"" + firstForeignChar(value) +
                       "\"; TLP reads only letters, digits, blanks and - _ . :",
                   {}};
  }

  const Parameter* p = FindParameter(key);
  if (p == nullptr) {
    std::string suggestion = closestName(key, target);
    return Finding{key, FindingKind::UnknownSetting, withSuggestion("not a TLP setting", suggestion), suggestion};
  }
  if (target.dropped(*p)) {
    std::string since = ReleaseText(*p->Until);
    if (!p->RenamedTo.empty()) {
      std::string to(p->RenamedTo);
      return Finding{key, FindingKind::UnknownSetting, "an old name: TLP reads it as " + to + " since " + since, to};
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
  return std::nullopt;
}

}  // namespace

bool IsTLPName(std::string_view key) {
  std::size_t letters = 0;
  while (letters < key.size() && isUpperOrUnderscore(key[letters])) ++letters;
  if (letters == 0) return false;
  return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(letters), key.end(), isDigit);
}

bool IsTLPValue(std::string_view value) { return std::all_of(value.begin(), value.end(), isValueChar); }

std::vector<Finding> CheckSettings(const types::StringMap& settings, std::string_view tlpVersion) {
  const Target target{ParseRelease(tlpVersion)};
  std::vector<Finding> findings;
  for (const auto& [key, value] : settings) {
    if (auto finding = checkOne(target, key, value)) findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace kelvora::tlp

#include "tlp/release.h"

#include <cstdint>
#include <optional>

#include "utils/text.h"

namespace kelvora::tlp {
namespace {

// The word's leading version number: digits and dots, then a pre-release
// tail of letters, digits, dots and hyphens ("1.9.0-beta.1").
std::string versionWord(std::string_view word) {
  if (!ParseRelease(word)) return {};
  std::size_t end = 0;
  while (end < word.size()) {
    char c = word[end];
    bool ok = utils::IsDigit(c) || c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) break;
    ++end;
  }
  std::string_view number = word.substr(0, end);
  while (!number.empty() && (number.back() == '.' || number.back() == '-')) number.remove_suffix(1);
  return std::string(number);
}

}  // namespace

std::optional<Release> ParseRelease(std::string_view version) {
  // A number: six digits at most are read.
  auto number = [&](std::size_t& pos) -> std::optional<int> {
    std::string_view digits = utils::LeadingDigits(version.substr(pos)).substr(0, 6);
    std::optional<uint64_t> n = utils::ParseDecimal(digits);
    if (n) pos += digits.size();
    return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
  };
  std::size_t pos = 0;
  auto major = number(pos);
  if (!major || pos >= version.size() || version[pos] != '.') return std::nullopt;
  ++pos;
  auto minor = number(pos);
  if (!minor) return std::nullopt;
  return Release{*major, *minor};
}

std::string ReleaseText(Release release) {
  return std::to_string(release.Major) + "." + std::to_string(release.Minor);
}

std::string VersionFromOutput(std::string_view output) {
  for (std::string_view word : utils::Fields(output)) {
    if (std::string number = versionWord(word); !number.empty()) return number;
  }
  return {};
}

std::string VersionFromFuncBase(std::string_view text) {
  constexpr std::string_view marker = "TLPVER=";
  std::optional<std::string> version;  // from the first TLPVER line
  utils::ForEachLine(text, [&version, marker](std::string_view raw) {
    std::string_view line = utils::TrimSpace(raw);
    if (line.starts_with("readonly ")) line = utils::TrimSpace(line.substr(9));
    if (version || !line.starts_with(marker)) return;
    std::string_view value = line.substr(marker.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    version = versionWord(value);
  });
  return version.value_or(std::string());
}

}  // namespace kelvora::tlp

// TLP's release: how an installed TLP tells it, and the release as a number
// pair that the reader, the catalog and the checks compare.
//
// TLP 1.7 and later answer `tlp --version` with "TLP version 1.10.2"; 1.5 and
// 1.6 know no such command ("Error: unknown command \"--version\".", status
// 3). Every release names itself in /usr/share/tlp/tlp-func-base:
// readonly TLPVER="1.5.0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::tlp {

// A TLP release as its major and minor number ("1.6.1" is 1.6).
struct Release {
  int Major = 0;
  int Minor = 0;
  auto operator<=>(const Release&) const = default;
};

// The release of a version text such as "1.6.1", "1.9.0-beta.1" or "1.5";
// nothing for a text that does not begin with two dot-separated numbers.
std::optional<Release> ParseRelease(std::string_view version);
// "1.6".
std::string ReleaseText(Release release);

// The version number in the output of `tlp --version`: the first word that
// begins with a release ("TLP version 1.10.2" and "TLP 1.6.1" give 1.10.2 and
// 1.6.1); empty when no word does.
std::string VersionFromOutput(std::string_view output);

// The version number of the TLPVER="..." line of tlp-func-base's text; empty
// without one.
std::string VersionFromFuncBase(std::string_view text);

// The releases tlp/ tells apart, written once: the rows of the release traits
// (release_traits.h) and the releases of the catalog's parameters.
namespace releases {
inline constexpr Release V1_3{1, 3}, V1_4{1, 4}, V1_5{1, 5}, V1_6{1, 6}, V1_7{1, 7}, V1_8{1, 8}, V1_9{1, 9},
    V1_10{1, 10};
}  // namespace releases

// Where an installed TLP keeps its own files.
inline constexpr std::string_view TLPShareDir = "/usr/share/tlp";

}  // namespace kelvora::tlp

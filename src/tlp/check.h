// CheckSettings looks at a configuration's settings the way the installed TLP
// will read the file written from them, before anything is written, and
// reports each setting TLP will not take as it stands. It only reads its
// arguments: no file, no command, no output.
//
// Each flagged setting gets one finding, of the first kind that applies in
// this order:
//   Refused          the validation of ApplyConfig refuses it, so nothing
//                    would be written at all;
//   Dropped          TLP's reader skips the line: its name is not upper-case
//                    letters and underscores with digits at the end only, or
//                    its value holds a character the release's reader does
//                    not take;
//   UnknownSetting   TLP has no parameter of that name in the installed
//                    release (none at all, one that came later, or one that
//                    release removed);
//   UnacceptedValue  the value is not one the parameter accepts, or a pair
//                    of charge thresholds that TLP refuses for the battery;
//   Renamed          an old name that the release reads under a new one: the
//                    file holds it under the new name;
//   Note             taken, but read otherwise than it looks (WIFI_PWR 1 is
//                    off), or written otherwise than given so that TLP
//                    reads it as meant (Written).
// The first four kinds are left out of the file (Refused stops the apply
// before that); see LeavesOut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/config_file.h"
#include "tlp/release.h"
#include "tlp/release_traits.h"
#include "types/types.h"

namespace kelvora::tlp {

enum class FindingKind { Refused, Dropped, UnknownSetting, UnacceptedValue, Renamed, Note };

struct Finding {
  std::string Key;
  FindingKind Kind = FindingKind::UnknownSetting;
  // One short English phrase for the review screen, without the key.
  std::string Text;
  // The known name the setting most likely means (a near name, the upper-case
  // form of the name, or the new name of a renamed one); empty when none.
  std::string Suggestion;
  // The value the file holds in place of the one given, when that differs:
  // one layer of enclosing quotes taken off ("\"mq-deadline\"" is
  // mq-deadline), USB IDs in lower case, words that are no USB ID left out.
  std::optional<std::string> Written;
};

// Whether a finding's setting stays out of the file.
bool LeavesOut(const Finding& finding);

// The findings for `settings`, in key order (a pair of thresholds after the
// single settings). `tlpVersion` is the installed TLP's version as
// TLPStatus.Version holds it ("1.6.1"), read as its row of `releases` says
// (another table only in tests); when it is empty or unreadable, the reader
// of AssumedRelease is assumed, renames and removals up to that release
// apply, and a parameter of any later release is accepted.
//
// With `machine`, the facts of this machine count too: a governor, energy-
// performance preference, platform profile or ASPM policy it does not offer,
// and charge thresholds for a battery without them, are UnacceptedValue
// ("this machine offers: performance powersave"); disk APM and spin-down
// settings where no disk is a rotational SATA disk get a Note. A fact that is
// not known flags nothing.
// `suggest` false leaves out the search for the name a setting most likely
// means (Suggestion stays empty): for a hand-kept file of any length, where
// no suggestion is shown.
// `elsewhere`, when given, holds the values TLP takes from its other files
// (its defaults, /etc/tlp.d) for settings `settings` does not set: a half of
// a threshold pair there stands in for one `settings` leaves out, as TLP
// merges them.
std::vector<Finding> CheckSettings(const types::StringMap& settings, std::string_view tlpVersion = {},
                                   const types::SystemInfo* machine = nullptr, bool suggest = true,
                                   const types::StringMap* elsewhere = nullptr,
                                   std::span<const ReleaseTraits> releases = ReleaseTraitsTable());
// The same for the installed release as parsed (nothing: not known).
std::vector<Finding> CheckSettings(const types::StringMap& settings, std::optional<Release> installed,
                                   const types::SystemInfo* machine, bool suggest = true,
                                   const types::StringMap* elsewhere = nullptr,
                                   std::span<const ReleaseTraits> releases = ReleaseTraitsTable());

// What the file holds of an approved configuration: the settings that are not
// left out, each with its Written value, each renamed one under its new name (when both names are given,
// the value of the line TLP would read last, as the file lists them in key
// order), and a line for each one left out.
struct FileSettings {
  types::StringMap Settings;
  types::StringMap Rationale;
  std::vector<LeftOutSetting> LeftOut;
};
FileSettings SettingsForFile(const types::StringMap& settings, const types::StringMap& rationale,
                             const std::vector<Finding>& findings);

}  // namespace kelvora::tlp

// CheckSettings looks at a configuration's settings the way TLP will read the
// file written from them, before anything is written, and reports each setting
// TLP will not take as it stands. It only reads its arguments: no file, no
// command, no output.
//
// Each flagged setting gets one finding, of the first kind that applies in
// this order:
//   Refused          the validation of ApplyConfig refuses it, so nothing
//                    would be written at all;
//   Dropped          TLP's reader skips the line: its name is not upper-case
//                    letters and underscores with digits at the end only, or
//                    its value holds a character other than letters, digits,
//                    blanks and - _ . :
//   UnknownSetting   TLP has no parameter of that name (in the installed
//                    release), or the name is an old one TLP renames;
//   UnacceptedValue  the value is not one the parameter accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelvora::tlp {

enum class FindingKind { Refused, Dropped, UnknownSetting, UnacceptedValue };

struct Finding {
  std::string Key;
  FindingKind Kind = FindingKind::UnknownSetting;
  // One short English phrase for the review screen, without the key.
  std::string Text;
  // The known name the setting most likely means (a near name, the upper-case
  // form of the name, or the new name of a renamed one); empty when none.
  std::string Suggestion;
};

// The findings for `settings`, in key order. `tlpVersion` is the installed
// TLP's version as TLPStatus.Version holds it ("1.6.1"); when it is empty or
// unreadable, the release is taken to be at least ReferenceRelease, and a
// parameter of any later release is accepted.
std::vector<Finding> CheckSettings(const types::StringMap& settings, std::string_view tlpVersion = {});

// TLP's line grammar, in the two halves the checker applies: a name of
// [A-Z_]+[0-9]*, and a value of [-0-9a-zA-Z _.:]* (bare or in double quotes).
bool IsTLPName(std::string_view key);
bool IsTLPValue(std::string_view value);

}  // namespace kelvora::tlp

// The user's own settings in TLP's files: what a new configuration file
// offers to keep. They are those TLP reads from its file, with two
// exceptions:
//   - a file Kelvora generated holds the previous configuration; only its
//     section "# Kept from the previous configuration file:" and the setting
//     lines added since (outside the layout Kelvora writes) are the user's;
//   - when the file TLP reads is absent and /etc/default/tlp, which the
//     installed release does not read (1.10 and later), is there, that
//     file's settings are the user's, to be carried over into the new file.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "tlp/merged_config.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

struct OwnSettings {
  std::string File;      // where they are written: "/etc/tlp.conf", "/etc/default/tlp"
  bool Ignored = false;  // File is one the installed release does not read
  types::StringMap Settings;
};

// Whether `content` is a file Kelvora wrote (its second line says so).
bool IsGeneratedFile(std::string_view content);
// The numbers (from 1) of the lines of a generated file that are the user's
// own: those of its kept section, and setting lines outside the layout
// Kelvora writes.
std::set<int> OwnLinesOfGeneratedFile(std::string_view content);

// The user's own settings of `files` (as ReadTLPConfigFiles read them, the
// release's grammar), whose merge is `merged`. An ignored /etc/default/tlp
// that could not be read is "failed to read TLP's configuration:
// /etc/default/tlp: REASON".
utils::Result<OwnSettings> UsersOwnSettings(const TLPConfigFiles& files, const MergedConfig& merged);

}  // namespace kelvora::tlp

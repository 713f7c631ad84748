// The TLP configuration file as Kelvora writes it, and the rules that keep a
// generated configuration inside that format.
//
// The settings come from a remote model and end up in a file that root's power
// management reads (an older TLP sources /etc/default/tlp as a shell script),
// so a text can only ever become one comment line or one setting line:
// comment texts have their line breaks and control characters written as
// blanks; keys must be plain names and values may hold no control character
// and none of the characters the shell treats specially. A value holding a
// blank, or beginning or ending with other white space, is written in double
// quotes, TLP's own form; every other value bare.
#pragma once

#include <vector>
#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::tlp {

// "YYYY-MM-DD HH:MM:SS" in the local time zone.
std::string FormatLocalTime(types::TimePoint when);

// A key is a plain name: [A-Za-z_][A-Za-z0-9_]*.
bool IsPlainKey(std::string_view key);
// A value holds no control character (C0, DEL, C1, U+2028, U+2029, the
// bidirectional controls U+202A-U+202E and U+2066-U+2069) and none of
// " ' ` $ \ ; & | < > ( ).
bool IsSafeValue(std::string_view value);
// "empty setting key found" or "invalid setting key: %s".
utils::Status CheckKey(std::string_view key);
// "invalid value for %s: %s" (key, value) for a value that is not safe, and
// "invalid value for %s: longer than ..." for a setting line that would not
// fit a line of the file as it is read back. Comment texts too long for one
// line are cut to fit instead.
utils::Status CheckValue(std::string_view key, std::string_view value);

// `text` with every line break and other control character (the
// bidirectional controls included) replaced by a blank, so that it stays on
// one line (of a comment, or of the screen) and reads as it is.
std::string OneLine(std::string_view text);

// The setting line's value part: `value` bare, or in double quotes when it
// holds a blank or begins or ends with white space.
std::string SettingValueText(std::string_view value);

// A setting kept out of the file, and why; the file names it in a comment
// line "# left out: KEY=VALUE (reason)".
struct LeftOutSetting {
  std::string Key;
  std::string Value;
  std::string Reason;
};

// What a file holds besides the configuration's own settings.
struct FileExtras {
  // Settings of the previous file kept as they were, in a section of their
  // own after the configuration's.
  types::StringMap Kept;
  // Settings left out, each named in a comment line after the settings.
  std::vector<LeftOutSetting> LeftOut;
};

// The whole file for `config`, with `generatedAt` in its second line and,
// when the configuration tells where its settings come from, a third line
// "# Kelvora 1.0.0; settings from groq, model openai/gpt-oss-20b"; then the
// kept settings and the names of the settings left out.
std::string FormatConfigFile(const types::TLPConfiguration& config, std::string_view generatedAt,
                             const FileExtras& extras = {});

// Every setting the file for `config` and `extras` holds.
types::StringMap FileSettingsOf(const types::TLPConfiguration& config, const FileExtras& extras);

// The comment line above the kept settings.
inline constexpr std::string_view KeptHeading = "# Kept from the previous configuration file:";

}  // namespace kelvora::tlp

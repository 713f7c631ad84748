// Text helpers shared by every subsystem: UTF-8 decoding, the Unicode notion of
// white space and printability, trimming and splitting, KEY=VALUE lines and
// integers, and the platform's error descriptions in the lower-case form the
// system's messages use. Pure functions: no state, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::utils {

inline constexpr char32_t RuneError = U'\uFFFD';

// One decoded character. An invalid or truncated sequence decodes as
// RuneError with size 1 and valid false, so every byte is visited.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s, std::size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool ValidUTF8(std::string_view s);

// White space: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the Unicode
// space separators (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpace(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

std::string_view TrimSpace(std::string_view s);
// The runs of non-white-space characters, in order.
std::vector<std::string_view> Fields(std::string_view s);
// ASCII case conversion; other bytes are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool StartsWith(std::string_view s, std::string_view prefix);
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);
bool Contains(const std::vector<std::string>& slice, std::string_view item);

struct KeyValue {
  std::string Key;
  std::string Value;
  bool Ok = false;
};
// KEY=VALUE split at the first "=", both sides trimmed, the value stripped of
// surrounding quote characters.
KeyValue ParseKeyValue(std::string_view line);

// Exactly [+-]?[0-9]+ within the signed 64-bit range; anything else is 0.
int64_t ParseInt64(std::string_view s);

// The system's description of errno `err`, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int err);
// "op path: description", as in "open /etc/os-release: no such file or directory".
std::string SysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace kelvora::utils

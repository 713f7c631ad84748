// Text helpers shared by every subsystem: UTF-8 decoding and character
// boundaries, the Unicode notion of white space and printability, trimming and
// splitting, KEY=VALUE lines, decimal and hexadecimal digits, sizes in words,
// and the platform's error descriptions in the lower-case form the system's
// messages use. Pure functions: no state, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A control character that must not reach a terminal or a line as it is: C0,
// DEL, C1, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates, which can make a text read backwards.
bool IsControlRune(char32_t r);
// `text` as it may reach a terminal: every control character but the line
// break (C0, DEL, C1, the line and paragraph separators, the bidirectional
// embeddings, overrides and isolates) becomes a blank, and a stray byte that
// a terminal of a single-byte character set takes as a C1 control
// (0x80-0x9f outside a UTF-8 sequence) becomes "?".
std::string ScreenText(std::string_view text);
// `text` with the marks the screens use in ASCII: "✓" v, "✗" x, "⚠️" !,
// "→" ->, "…" ..., for a terminal whose locale is not UTF-8.
std::string ASCIIMarks(std::string_view text);
// Whether the locale of the environment (LC_ALL, else LC_CTYPE, else LANG)
// names UTF-8.
bool LocaleIsUTF8();

// Where `s` may be cut without splitting a UTF-8 sequence: `pos` itself unless
// a continuation byte (10xxxxxx) stands there, else the nearest such place
// before it (AtOrBefore, at least 0) or after it (AtOrAfter, at most the end).
// A `pos` past the end is the end.
std::size_t CharBoundaryAtOrBefore(std::string_view s, std::size_t pos);
std::size_t CharBoundaryAtOrAfter(std::string_view s, std::size_t pos);

// White space: ASCII \t \n \v \f \r and blank, U+0085, U+00A0 and the Unicode
// space separators (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpace(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

std::string_view TrimSpace(std::string_view s);
// The runs of non-white-space characters, in order.
std::vector<std::string_view> Fields(std::string_view s);
// Calls `f` with each line of `text`, without its line feed, in order; a
// final line feed ends the last line (no empty line follows it). No length
// limit, nothing copied.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}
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

// An ASCII decimal digit, 0 to 9.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// One or more ASCII decimal digits and nothing else.
bool AllDigits(std::string_view s);
// The digits 0 to 9 that `s` begins with (none: empty).
std::string_view LeadingDigits(std::string_view s);
// The value of exactly [0-9]+ (leading zeros allowed) when it is at most
// `max`; nothing for anything else: no sign, no blank, no overflow.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max = UINT64_MAX);
// Exactly [+-]?[0-9]+ within the signed 64-bit range; anything else is 0.
int64_t ParseInt64(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int HexDigitValue(char c);
// The value of exactly [0-9a-fA-F]+ that fits 64 bits; nothing otherwise.
std::optional<uint64_t> ParseHex(std::string_view s);
enum class HexCase { Lower, Upper };
// The last `digits` (at most 16) hexadecimal digits of `value`, most
// significant first.
void AppendHex(std::string& out, uint64_t value, int digits, HexCase letters = HexCase::Lower);

// A count and its noun, plural but for one: "1 setting", "0 settings",
// "3 settings".
std::string CountText(std::size_t count, std::string_view noun);

// A size in the largest binary unit that holds it whole: "16 MiB", "512 KiB",
// "100 bytes" (also "0 bytes").
std::string SizeText(std::size_t bytes);

// The system's description of errno `err`, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int err);
// "op path: description", as in "open /etc/os-release: no such file or directory".
std::string SysErrorText(std::string_view op, std::string_view path, int err);

}  // namespace kelvora::utils

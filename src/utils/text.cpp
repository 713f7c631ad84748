#include "utils/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvora::utils {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange printRanges[] = {
#include "utils/unicode_print_table.inc"
};

constexpr char32_t maxRune = 0x10FFFF;
constexpr char32_t surrogateMin = 0xD800;
constexpr char32_t surrogateMax = 0xDFFF;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {RuneError, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  constexpr DecodedRune bad{RuneError, 1, false};
  // The second byte's range depends on the first: this is what rules out
  // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (avail < 2 || p[1] < lo || p[1] > hi) return bad;
  r = (r << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (i >= avail || !isContinuation(p[i])) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, size, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > maxRune || (r >= surrogateMin && r <= surrogateMax)) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::size_t CharBoundaryAtOrBefore(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && isContinuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

std::size_t CharBoundaryAtOrAfter(std::string_view s, std::size_t pos) {
  while (pos < s.size() && isContinuation(static_cast<unsigned char>(s[pos]))) ++pos;
  return std::min(pos, s.size());
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r > maxRune) return false;
  const auto* end = std::end(printRanges);
  // The first range whose last code point is not below r.
  const auto* it = std::lower_bound(std::begin(printRanges), end, r,
                                    [](const RuneRange& range, char32_t v) { return range.last < v; });
  return it != end && it->first <= r;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!d.valid || !IsSpace(d.rune)) break;
    start += d.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character: at most three
    // continuation bytes precede it.
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 && isContinuation(static_cast<unsigned char>(s[begin]))) --begin;
    DecodedRune d = DecodeRune(s, begin);
    if (d.valid && begin + d.size == end) {
      if (!IsSpace(d.rune)) break;
      end = begin;
    } else {
      break;  // the last byte is not the end of a valid character
    }
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    const bool space = d.valid && IsSpace(d.rune);
    if (space && fieldStart != std::string_view::npos) {
      fields.push_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += d.size;
  }
  if (fieldStart != std::string_view::npos) fields.push_back(s.substr(fieldStart));
  return fields;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  if (pos == 0) return;  // nothing replaced
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool Contains(const std::vector<std::string>& slice, std::string_view item) {
  return std::find(slice.begin(), slice.end(), item) != slice.end();
}

KeyValue ParseKeyValue(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view value = TrimSpace(line.substr(eq + 1));
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return {std::string(TrimSpace(line.substr(0, eq))), std::string(value), true};
}

bool AllDigits(std::string_view s) { return !s.empty() && LeadingDigits(s).size() == s.size(); }

std::string_view LeadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return s.substr(0, n);
}

std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int64_t ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The negative range is one larger.
  constexpr uint64_t most = INT64_MAX;
  std::optional<uint64_t> magnitude = ParseDecimal(s, negative ? most + 1 : most);
  if (!magnitude) return 0;
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    const int digit = HexDigitValue(c);
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

void AppendHex(std::string& out, uint64_t value, int digits, HexCase letters) {
  const char* set = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(set[(value >> shift) & 0xF]);
}

std::string CountText(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string SizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string SysErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return text;
}

bool IsControlRune(char32_t r) {
  return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069);
}

std::string ScreenText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    if (d.valid && d.rune != '\n' && IsControlRune(d.rune)) {
      out += ' ';
    } else if (!d.valid && d.size == 1 && static_cast<unsigned char>(text[pos]) >= 0x80 &&
               static_cast<unsigned char>(text[pos]) <= 0x9f) {
      out += '?';
    } else {
      out.append(text.substr(pos, d.size));
    }
    pos += d.size;
  }
  return out;
}

std::string ASCIIMarks(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> marks[] = {
      {"\u26a0\ufe0f", "!"}, {"\u26a0", "!"}, {"\u2713", "v"}, {"\u2717", "x"}, {"\u2192", "->"}, {"\u2026", "..."}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    bool replaced = false;
    for (const auto& [mark, ascii] : marks) {
      if (text.substr(pos).starts_with(mark)) {
        out += ascii;
        pos += mark.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[pos++];
  }
  return out;
}

bool LocaleIsUTF8() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return false;
  const std::string lower = ToLower(locale);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace kelvora::utils

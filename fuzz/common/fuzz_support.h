// Helpers shared by the fuzz targets: a failed property aborts with a message
// (libFuzzer keeps the input that did it), a file in memory with a path that
// the code under test can open, and a strict UTF-8 reader and the white-space
// table, written here on their own so that the properties do not lean on the
// code they check.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvora::fuzz {

[[noreturn]] inline void Failed(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) ::kelvora::fuzz::Failed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// A printable rendering of bytes for failure messages.
inline std::string Show(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "\"";
}

// A file held in memory; Path() opens it afresh from its start.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("kelvora-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the content.
  void Set(std::string_view content) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// One character of `s` at `pos` under the strict UTF-8 rules (no overlong
// forms, no surrogates, nothing above U+10FFFF); an invalid byte is a
// character of size 1 that is not valid.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

inline Rune ReadRune(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  const auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {0xFFFD, 1, false};
}

inline bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = ReadRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

inline void PutRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = ReadRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      PutRune(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

// White space as the system trims it: ASCII \t \n \v \f \r and the blank,
// U+0085, U+00A0 and the Unicode space separators.
inline bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// `s` without white space at either end (a valid white-space character only;
// an invalid byte is never white space).
inline std::string_view Trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = ReadRune(s, start);
    if (!r.valid || !IsWhiteSpace(r.value)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // From the end: find the last character that is not white space.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = ReadRune(s, i);
    i += r.size;
    if (!r.valid || !IsWhiteSpace(r.value)) keep = i;
  }
  return s.substr(0, keep);
}

}  // namespace kelvora::fuzz

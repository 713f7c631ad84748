// The logger's quoting on arbitrary texts.
//
// Properties: every record is exactly one line of valid UTF-8 with no control
// character before its final "\n", made of key=value attributes separated by
// one blank; every key and value in it, once unescaped, is the text that was
// logged, in order (time, level, msg, the components, the call's attributes);
// a text is written bare only when it needs no quotes. The unescaper below
// knows the escapes the line format uses and nothing else: a backslash
// followed by anything else is a fault.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/fuzz_support.h"
#include "utils/error.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace {

using kelvora::fuzz::Show;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the line format writes lower-case digits only
}

// Reads one key or value at `pos`: bare up to the next blank or "=", or a
// quoted text with its escapes undone. Nothing on a malformed text.
std::optional<std::string> readText(std::string_view line, std::size_t& pos, char stop) {
  if (pos >= line.size()) return std::nullopt;
  if (line[pos] != '"') {
    const std::size_t end = line.find(stop, pos);
    std::size_t to = end == std::string_view::npos ? line.size() : end;
    if (to == pos) return std::nullopt;  // an empty text is always quoted
    std::string bare(line.substr(pos, to - pos));
    pos = to;
    return bare;
  }
  std::string out;
  for (std::size_t i = pos + 1; i < line.size();) {
    const char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) return std::nullopt;
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > line.size()) return std::nullopt;
        char32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          int d = hexDigit(line[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(d);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          kelvora::fuzz::PutRune(out, v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

struct Attribute {
  std::string key;
  std::string value;
};

std::vector<Attribute> parseLine(std::string_view line) {
  FUZZ_CHECK(line.ends_with('\n'), Show(line));
  line.remove_suffix(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control character in " + Show(line));
  }
  FUZZ_CHECK(kelvora::fuzz::IsValidUTF8(line), Show(line));
  // U+2028 and U+2029 end a line for some readers.
  FUZZ_CHECK(line.find("\u2028") == std::string_view::npos && line.find("\u2029") == std::string_view::npos,
             Show(line));

  std::vector<Attribute> attrs;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!attrs.empty()) {
      FUZZ_CHECK(line[pos] == ' ', "no blank between attributes in " + Show(line));
      ++pos;
    }
    auto key = readText(line, pos, '=');
    FUZZ_CHECK(key.has_value(), "malformed key in " + Show(line));
    FUZZ_CHECK(pos < line.size() && line[pos] == '=', "no = after a key in " + Show(line));
    ++pos;
    auto value = readText(line, pos, ' ');
    FUZZ_CHECK(value.has_value(), "malformed value in " + Show(line));
    attrs.push_back({*key, *value});
  }
  return attrs;
}

// Whether the line format may write `s` bare, by the parts of the rule that
// need no Unicode tables: it must not be empty, must be valid UTF-8 and may
// hold no blank, "=", double quote, control character or white space.
bool mayBeBare(std::string_view s) {
  if (s.empty() || !kelvora::fuzz::IsValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    kelvora::fuzz::Rune r = kelvora::fuzz::ReadRune(s, i);
    i += r.size;
    if (r.value < 0x20 || r.value == 0x7f || (r.value >= 0x80 && r.value < 0xA0)) return false;
    if (r.value == '=' || r.value == '"' || kelvora::fuzz::IsWhiteSpace(r.value)) return false;
  }
  return true;
}

// Printable ASCII other than the blank, "=" and the double quote is always
// written bare.
bool mustBeBare(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '=' || c == '"') return false;
  }
  return true;
}

void checkQuoting(std::string_view text) {
  const std::string quoted = kelvora::utils::QuoteIfNeeded(text);
  const bool bare = quoted.empty() || quoted.front() != '"';
  if (bare) {
    FUZZ_CHECK(quoted == text, Show(text) + " written as " + Show(quoted));
    FUZZ_CHECK(mayBeBare(text), Show(text) + " written bare");
  } else {
    FUZZ_CHECK(!mustBeBare(text), Show(text) + " quoted");
  }
  std::size_t pos = 0;
  auto back = readText(quoted, pos, ' ');
  FUZZ_CHECK(back.has_value() && pos == quoted.size(), Show(text) + " written as " + Show(quoted));
  FUZZ_CHECK(*back == text, Show(text) + " reads back as " + Show(*back));
}

const std::regex timeValue(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const int memFd = ::memfd_create("kelvora-log", MFD_CLOEXEC);
  FuzzedDataProvider in(bytes, size);

  const std::string msg = in.ConsumeRandomLengthString(256);
  const std::string component = in.ConsumeRandomLengthString(64);
  const std::string key1 = in.ConsumeRandomLengthString(64);
  const std::string value1 = in.ConsumeRandomLengthString(256);
  const std::string key2 = in.ConsumeRandomLengthString(64);
  const int64_t number = in.ConsumeIntegral<int64_t>();
  const std::string outer = in.ConsumeRandomLengthString(64);
  const std::string inner = in.ConsumeRemainingBytesAsString();
  const kelvora::utils::Error err(outer, kelvora::utils::Error(inner));

  for (const std::string* text : {&msg, &component, &key1, &value1, &key2, &outer, &inner}) checkQuoting(*text);

  kelvora::utils::Logger logger = kelvora::utils::NewLoggerWithOutput(devNull).WithComponent(component);
  const std::string line = FormatLogLine(logger, kelvora::utils::Level::Warn, msg,
                                             {{key1, value1}, {key2, number}, {"error", err}, {"time", value1}});
  const std::vector<Attribute> attrs = parseLine(line);
  // A call attribute named "time" shows the record's time whatever its value.
  const std::optional<std::string> now;  // no value: any time in the line format
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"time", now},
      {"level", "WARN"},
      {"msg", msg},
      {"component", component},
      {key1, key1 == "time" ? now : value1},
      {key2, key2 == "time" ? now : std::to_string(number)},
      {"error", outer + ": " + inner},
      {"time", now}};
  FUZZ_CHECK(attrs.size() == want.size(), Show(line));
  for (std::size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(attrs[i].key == want[i].first, "key " + std::to_string(i) + " of " + Show(line));
    if (want[i].second) {
      FUZZ_CHECK(attrs[i].value == *want[i].second, "value " + std::to_string(i) + " of " + Show(line));
    } else {
      FUZZ_CHECK(std::regex_match(attrs[i].value, timeValue), "time " + std::to_string(i) + " of " + Show(line));
    }
  }

  // What reaches the output is one whole line too.
  if (memFd >= 0 && ::ftruncate(memFd, 0) == 0 && ::lseek(memFd, 0, SEEK_SET) == 0) {
    kelvora::utils::NewLoggerWithOutput(memFd).Info(msg, {{key1, value1}});
    std::string written(static_cast<std::size_t>(::lseek(memFd, 0, SEEK_CUR)), '\0');
    FUZZ_CHECK(::pread(memFd, written.data(), written.size(), 0) == static_cast<ssize_t>(written.size()), "pread");
    const std::vector<Attribute> logged = parseLine(written);
    FUZZ_CHECK(logged.size() == 4 && logged[2].value == msg && logged[3].key == key1 &&
                   (key1 == "time" || logged[3].value == value1),
               Show(written));
  }
  return 0;
}

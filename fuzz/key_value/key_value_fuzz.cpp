// ParseKeyValue and ReadConfigFile on arbitrary file bytes.
//
// Properties: each line splits at its first "=" into a key that is the text
// before it, trimmed, and a value that is the text after it, trimmed, with
// nothing but quote characters around it; a line without "=" gives no pair.
// ReadConfigFile gives exactly the pairs of the lines that are neither empty nor
// comments once trimmed, the later of two equal keys winning, or fails exactly
// when a line does not fit the reader's line limit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "tlp/plain_reader.h"
#include "utils/files.h"
#include "utils/text.h"

namespace {

using kelvora::fuzz::Show;

bool isQuote(char c) { return c == '"' || c == '\''; }

void checkLine(std::string_view line) {
  kelvora::utils::KeyValue kv = kelvora::utils::ParseKeyValue(line);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    FUZZ_CHECK(!kv.Ok && kv.Key.empty() && kv.Value.empty(), Show(line));
    return;
  }
  FUZZ_CHECK(kv.Ok, Show(line));
  FUZZ_CHECK(kv.Key == kelvora::fuzz::Trim(line.substr(0, eq)), Show(line) + " key " + Show(kv.Key));
  // The trimmed rest is the value with only quote characters on either side.
  std::string_view rest = kelvora::fuzz::Trim(line.substr(eq + 1));
  std::size_t lead = 0;
  while (lead < rest.size() && isQuote(rest[lead])) ++lead;
  if (kv.Value.empty()) {
    FUZZ_CHECK(lead == rest.size(), Show(line) + " value " + Show(kv.Value));
    return;
  }
  FUZZ_CHECK(rest.substr(lead).starts_with(kv.Value), Show(line) + " value " + Show(kv.Value));
  for (std::size_t i = lead + kv.Value.size(); i < rest.size(); ++i) {
    FUZZ_CHECK(isQuote(rest[i]), Show(line) + " value " + Show(kv.Value));
  }
  FUZZ_CHECK(!isQuote(kv.Value.front()) && !isQuote(kv.Value.back()), Show(line) + " value " + Show(kv.Value));
}

// The file's lines as the reader cuts them, or nothing when one is too long.
bool splitLines(std::string_view data, std::vector<std::string_view>& lines) {
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) {
      if (data.size() - start >= kelvora::utils::MaxLineBytes) return false;
      std::string_view line = data.substr(start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      break;
    }
    if (nl + 1 - start > kelvora::utils::MaxLineBytes) return false;
    std::string_view line = data.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return true;
}

struct Fixture {
  kelvora::fuzz::MemoryFile file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Fixture fixture;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  // The whole input as one line, line breaks and all.
  checkLine(data);

  std::vector<std::string_view> lines;
  const bool fits = splitLines(data, lines);
  std::map<std::string, std::string> expected;
  for (std::string_view raw : lines) {
    checkLine(raw);
    std::string_view line = kelvora::fuzz::Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    kelvora::utils::KeyValue kv = kelvora::utils::ParseKeyValue(line);
    if (kv.Ok) expected[kv.Key] = kv.Value;
  }

  fixture.file.Set(data);
  auto read = kelvora::tlp::ReadConfigFile(fixture.file.Path());
  if (!fits) {
    FUZZ_CHECK(!read.has_value(), "a line over the limit was read");
    FUZZ_CHECK(read.error().Text() == "read " + fixture.file.Path() + ": line too long", read.error().Text());
    return 0;
  }
  FUZZ_CHECK(read.has_value(), read.error().Text());
  FUZZ_CHECK(*read == expected, "ReadConfigFile differs from the lines' pairs");
  return 0;
}

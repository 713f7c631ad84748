// ReadFileLines on arbitrary bytes, with lines around the 64 KiB limit.
//
// The first five bytes of an input shape the file: bit 0 and bit 1 of the
// first byte each insert a run of "x" (bit 2: of "\r" for the first run) whose
// length lies within 32 bytes of the limit on either side (bytes 1 and 2, as
// signed offsets), at a position given by bytes 3 and 4; the rest of the input
// is the file around them. So a short input reaches lines that just fit, just
// do not fit, and long lines that begin after a few short ones.
//
// Property: the lines are exactly those of an independent cut at "\n" (one
// "\r" before it, or at the very end, removed), or the read fails with the
// line-too-long error exactly when some line and its line end take more than
// 65,536 bytes, or a last line without "\n" takes 65,536 bytes or more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz_support.h"
#include "utils/files.h"

namespace {

using kelvora::utils::MaxLineBytes;

std::string shapeFile(std::string_view data) {
  if (data.size() < 5) return std::string(data);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const unsigned flags = byte(0);
  std::string rest(data.substr(5));
  std::string file;
  if ((flags & 3) == 0) return rest;
  const auto runLength = [](unsigned char b) {
    return static_cast<std::size_t>(static_cast<long>(MaxLineBytes) + static_cast<int8_t>(b) / 4);
  };
  std::size_t first = rest.empty() ? 0 : (byte(3) % (rest.size() + 1));
  std::size_t second = rest.empty() ? 0 : (byte(4) % (rest.size() + 1));
  if (second < first) std::swap(first, second);
  file.append(rest, 0, first);
  if (flags & 1) file.append(runLength(byte(1)), (flags & 4) ? '\r' : 'x');
  file.append(rest, first, second - first);
  if (flags & 2) file.append(runLength(byte(2)), 'x');
  file.append(rest, second, std::string::npos);
  return file;
}

bool expectedLines(std::string_view data, std::vector<std::string_view>& lines) {
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t nl = data.find('\n', start);
    const bool last = nl == std::string_view::npos;
    const std::size_t end = last ? data.size() : nl;
    const std::size_t taken = end - start + (last ? 0 : 1);
    if (last ? taken >= MaxLineBytes : taken > MaxLineBytes) return false;
    std::string_view line = data.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static kelvora::fuzz::MemoryFile file;
  const std::string content = shapeFile(std::string_view(reinterpret_cast<const char*>(bytes), size));
  file.Set(content);

  std::vector<std::string_view> want;
  const bool fits = expectedLines(content, want);
  auto got = kelvora::utils::ReadFileLines(file.Path());
  if (!fits) {
    FUZZ_CHECK(!got.has_value(), "a line over the limit was read");
    FUZZ_CHECK(got.error().Text() == "read " + file.Path() + ": line too long", got.error().Text());
    return 0;
  }
  FUZZ_CHECK(got.has_value(), got.error().Text());
  FUZZ_CHECK(got->size() == want.size(),
             "got " + std::to_string(got->size()) + " lines, want " + std::to_string(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK((*got)[i] == want[i], "line " + std::to_string(i) + ": " + kelvora::fuzz::Show((*got)[i].substr(0, 80)));
  }

  // ReadFirstLine agrees with the first of them.
  auto first = kelvora::utils::ReadFirstLine(file.Path());
  if (want.empty()) {
    FUZZ_CHECK(!first.has_value() && first.error().Text() == "file is empty", "empty file");
  } else {
    FUZZ_CHECK(first.has_value() && *first == want.front(), "first line");
  }
  return 0;
}

#include "ai/shown_text.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "utils/secrets.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// The length of the spelling of the byte `want` at `at` in `text`: the byte
// itself, a \u escape of it, or a backslash before it where JSON allows one;
// 0 when none stands there.
std::size_t spelledAt(std::string_view text, std::size_t at, char want) {
  if (at >= text.size()) return 0;
  if (text[at] == want) return 1;
  if (text[at] != '\\' || at + 1 >= text.size()) return 0;
  char next = text[at + 1];
  if (next == want && (want == '/' || want == '"' || want == '\\')) return 2;
  if (next != 'u' || at + 6 > text.size() || static_cast<unsigned char>(want) >= 0x80) return 0;
  std::optional<uint64_t> value = utils::ParseHex(text.substr(at + 2, 4));
  return value == static_cast<unsigned char>(want) ? 6 : 0;
}

// The end of a spelling of `key` that starts at `at`, if one does.
std::optional<std::size_t> keyAt(std::string_view text, std::size_t at, std::string_view key) {
  std::size_t pos = at;
  for (char c : key) {
    std::size_t n = spelledAt(text, pos, c);
    if (n == 0) return std::nullopt;
    pos += n;
  }
  return pos;
}

}  // namespace

std::string maskKey(std::string_view text, std::string_view key) {
  if (key.size() < utils::MinHiddenSecretBytes) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == key[0] || text[i] == '\\') {
      if (auto end = keyAt(text, i, key)) {
        out.append(text.substr(copied, i - copied));
        out.append(utils::HiddenSecret);
        i = copied = *end;
        continue;
      }
    }
    ++i;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string boundedText(std::string text, std::size_t wholeSize, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Not inside a UTF-8 sequence: back to the start of the character.
  const std::size_t cut = utils::CharBoundaryAtOrBefore(text, limit);
  text.resize(cut);
  text += " ... [" + std::to_string(cut) + " of " + std::to_string(wholeSize) + " bytes shown]";
  return text;
}

std::string shownText(std::string_view text, std::string_view key) {
  return boundedText(maskKey(text, key), text.size());
}

utils::Error maskKeyInError(const utils::Error& err, std::string_view key) {
  if (key.size() < utils::MinHiddenSecretBytes) return err;
  std::vector<std::string> phrases;
  for (const utils::Error* e = &err; e != nullptr; e = e->Unwrap()) phrases.push_back(maskKey(e->Phrase(), key));
  utils::Error out(std::move(phrases.back()));
  for (std::size_t i = phrases.size() - 1; i-- > 0;) out = utils::Error(std::move(phrases[i]), std::move(out));
  // A key that spans two phrases is caught in the joined text.
  if (std::string joined = out.Text(); maskKey(joined, key) != joined) return utils::Error(maskKey(joined, key));
  return out;
}

}  // namespace kelvora::ai

// Texts that come from outside (a service's body or reply, the transport's
// failure texts) as error texts and log lines show them: the API key masked,
// and the text cut after 4 KiB with a note of its whole size. The reply that
// is parsed never goes through here: it reaches parsing byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kelvora::ai {

inline constexpr std::size_t ShownTextBytes = 4096;

// `text` with every occurrence of `key` replaced by "[redacted]": as written,
// and in the forms a JSON string may spell it (any character as a \u escape,
// "/" as "\/"). A key shorter than utils::MinHiddenSecretBytes is left as it
// is (utils/secrets.h).
std::string maskKey(std::string_view text, std::string_view key);

// `text` cut after `limit` bytes (at a character boundary), followed by a
// note of `wholeSize`, the size of what it was made from:
// "... [4096 of 10000 bytes shown]". Unchanged when it is not longer.
std::string boundedText(std::string text, std::size_t wholeSize, std::size_t limit = ShownTextBytes);

// maskKey, then boundedText with the size of `text`.
std::string shownText(std::string_view text, std::string_view key);

// The same chain with `key` masked in every phrase.
utils::Error maskKeyInError(const utils::Error& err, std::string_view key);

}  // namespace kelvora::ai

// The secrets of the run (the API key): once known, no text that the console
// or the logger writes shows one, whatever brought it there (a service that
// echoes the key inside a value, an error that quotes it).
#pragma once

#include <string>
#include <string_view>

namespace kelvora::utils {

inline constexpr std::string_view HiddenSecret = "[redacted]";

// From now on `secret` is written as "[redacted]". A secret shorter than 8
// bytes is no key anyone issues, and is left alone: hiding it would garble
// ordinary text.
void HideSecret(std::string secret);

// `text` with every secret replaced.
std::string WithoutSecrets(std::string_view text);

}  // namespace kelvora::utils

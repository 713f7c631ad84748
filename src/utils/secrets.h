// The secrets of the run (the API key): once known, no text that the console
// or the logger writes shows one, whatever brought it there (a service that
// echoes the key inside a value, an error that quotes it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::utils {

inline constexpr std::string_view HiddenSecret = "[redacted]";
// A secret shorter than this is no key anyone issues, and is left alone:
// hiding a key "1" would rewrite every "401".
inline constexpr std::size_t MinHiddenSecretBytes = 8;

// From now on `secret` is written as "[redacted]" (unless it is shorter than
// MinHiddenSecretBytes).
void HideSecret(std::string secret);

// `text` with every secret replaced.
std::string WithoutSecrets(std::string_view text);

}  // namespace kelvora::utils

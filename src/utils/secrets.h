// The secrets of the run (the API key): once known, no text that the console
// or the logger writes shows one, whatever brought it there (a service that
// echoes the key inside a value, an error that quotes it).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::utils {

inline constexpr std::string_view HiddenSecret = "[redacted]";
// A secret shorter than this is no key anyone issues, and is left alone:
// hiding a key "1" would rewrite every "401".
inline constexpr std::size_t MinHiddenSecretBytes = 8;

// The environment variables an API key may come in. No program the run
// starts gets them (process.h).
inline constexpr std::array<std::string_view, 5> KeyVariableNames = {
    "KELVORA_API_KEY", "GROQ_API_KEY", "OPENROUTER_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"};

// From now on `secret` is written as "[redacted]" (unless it is shorter than
// MinHiddenSecretBytes).
void HideSecret(std::string secret);

// `text` with every secret replaced.
std::string WithoutSecrets(std::string_view text);

}  // namespace kelvora::utils

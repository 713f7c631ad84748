// The fixed texts of provider selection: the built-in service addresses and
// the connection test prompt. Internal to the ai library and its tests.
#pragma once

#include <string_view>

namespace kelvora::ai {

inline constexpr std::string_view GroqEndpoint = "https://api.groq.com/openai/v1/chat/completions";
inline constexpr std::string_view OpenRouterEndpoint = "https://openrouter.ai/api/v1/chat/completions";
// Gemini names the model in the path; the exchange sends the key in the
// x-goog-api-key header.
inline constexpr std::string_view GeminiEndpoint =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-pro:generateContent";

inline constexpr std::string_view GroqModel = "openai/gpt-oss-20b";
inline constexpr std::string_view OpenRouterDefaultModel = "meta-llama/llama-3.1-8b-instruct:free";
inline constexpr std::string_view GeminiModel = "gemini-pro";

inline constexpr std::string_view ConnectionTestPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

}  // namespace kelvora::ai

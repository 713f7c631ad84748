// Provider selection: ConfigureClient asks which AI service to use and for
// its key, makes the run's Client and proves with a connection test that the
// service answers. Beside it, its fixed texts: the built-in service addresses
// and models, and the connection test prompt.
#pragma once

#include <memory>
#include <string_view>

#include "ai/client.h"
#include "utils/console.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::ai {

// The provider dialogue: menu, model questions, the key (not echoed on a
// terminal), and a connection test with a context that is never cancelled.
utils::Result<std::unique_ptr<Client>> ConfigureClient(utils::Console& console, const utils::Logger& logger);

inline constexpr std::string_view GroqEndpoint = "https://api.groq.com/openai/v1/chat/completions";
inline constexpr std::string_view OpenRouterEndpoint = "https://openrouter.ai/api/v1/chat/completions";
// Gemini names the model in the path; the exchange sends the key in the
// x-goog-api-key header. Fixed model names are retired one after another at
// Google (gemini-pro answers 404 since 2025); the alias gemini-flash-latest
// follows the current model.
inline constexpr std::string_view GeminiEndpoint =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-flash-latest:generateContent";

inline constexpr std::string_view GroqModel = "openai/gpt-oss-20b";
// OpenRouter's router for free models: it picks one that works today, where a
// fixed ":free" model may have no endpoint left.
inline constexpr std::string_view OpenRouterDefaultModel = "openrouter/free";
inline constexpr std::string_view GeminiModel = "gemini-flash-latest";

inline constexpr std::string_view ConnectionTestPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

}  // namespace kelvora::ai

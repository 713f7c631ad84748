// Provider selection: ConfigureClient asks which AI service to use and for
// its key, makes the run's Client and proves with a connection test that the
// service answers. Beside it, its fixed texts: the built-in service addresses
// and models, and the connection test prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "utils/console.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::ai {

// What the command line chooses for the service's exchanges.
struct ServiceChoices {
  // --model: replaces the built-in model of Groq and Gemini, and is the
  // default answer to the model question of OpenRouter and a custom service.
  std::optional<std::string> Model;
  // --max-tokens: the configuration request's answer budget (BuiltInBudget,
  // or CustomBudget for a custom service, without it).
  std::optional<int64_t> MaxTokens;
  // --timeout: the time limit of both exchanges (ConnectionTestTimeLimit and
  // ConfigurationTimeLimit without it).
  std::optional<std::chrono::seconds> Timeout;
};

// The provider dialogue: menu, model questions, the key (not echoed on a
// terminal), and a connection test with a context that is never cancelled.
//
// A custom endpoint typed as its server's documentation gives it, ending in
// "/v1", gets "/chat/completions" added, and the screen says so; Ollama's own
// API (/api/chat, /api/generate) is refused with the address to use instead.
// A server on this machine (localhost, 127.0.0.0/8, ::1) may be given no key:
// its requests then carry none.
//
// The key comes, in this order, from `keys.File` (its first line; a file that
// its group or others may read is refused), from KELVORA_API_KEY, from the
// chosen service's own variable (GROQ_API_KEY, OPENROUTER_API_KEY,
// GEMINI_API_KEY or GOOGLE_API_KEY), or else from the prompt. The screen
// names where it came from, never the key.
struct KeySources {
  std::optional<std::string> File;  // --key-file
  // What ReadKeyFile found in File already; read when the dialogue gets
  // there otherwise.
  std::optional<std::string> FileKey;
  // The environment; tests give their own.
  std::function<const char*(const char*)> Getenv = [](const char* name) { return std::getenv(name); };
};
utils::Result<std::unique_ptr<Client>> ConfigureClient(utils::Console& console, const utils::Logger& logger,
                                                       const ServiceChoices& choices = {},
                                                       const KeySources& keys = {});

// The key in the first line of the file at `path`: the file is opened once,
// and refused when its group or others may read it or it belongs to another
// user than the one running Kelvora (root, or the user sudo runs it for).
utils::Result<std::string> ReadKeyFile(const std::string& path);

// The variables a key for `provider` is taken from, in the order looked at.
std::vector<std::string_view> KeyVariables(std::string_view provider);

inline constexpr std::string_view GroqEndpoint = "https://api.groq.com/openai/v1/chat/completions";
inline constexpr std::string_view OpenRouterEndpoint = "https://openrouter.ai/api/v1/chat/completions";
// Gemini names the model in the path (endpoints.h); the exchange sends
// the key in the x-goog-api-key header. Fixed model names are retired one
// after another at Google (gemini-pro answers 404 since 2025); the alias
// gemini-flash-latest follows the current model.
inline constexpr std::string_view GeminiModelsURL = "https://generativelanguage.googleapis.com/v1beta/models/";

inline constexpr std::string_view GroqModel = "openai/gpt-oss-20b";
// OpenRouter's router for free models: it picks one that works today, where a
// fixed ":free" model may have no endpoint left.
inline constexpr std::string_view OpenRouterDefaultModel = "openrouter/free";
inline constexpr std::string_view GeminiModel = "gemini-flash-latest";

inline constexpr std::string_view ConnectionTestPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

}  // namespace kelvora::ai

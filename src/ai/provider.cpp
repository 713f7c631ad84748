// Provider selection: the menu, the model questions, the API key, and the
// connection test (Client::validateConnection, in client.cpp) that proves the
// service answers before the run goes on.
#include "ai/provider.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "ai/endpoints.h"
#include "transport/url.h"
#include "utils/cleanup.h"
#include "utils/files.h"
#include "utils/secrets.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

constexpr double temperature = 0.3;

}  // namespace

std::string GeminiEndpointFor(std::string_view model) {
  std::string out(GeminiModelsURL);
  for (unsigned char c : model) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      utils::AppendHex(out, c, 2, utils::HexCase::Upper);
    }
  }
  return out + ":generateContent";
}

std::vector<std::string_view> KeyVariables(std::string_view provider) {
  std::vector<std::string_view> names = {"KELVORA_API_KEY"};
  if (provider == types::AIProviderGroq) names.push_back("GROQ_API_KEY");
  if (provider == types::AIProviderOpenRouter) names.push_back("OPENROUTER_API_KEY");
  if (provider == types::AIProviderGemini) {
    names.push_back("GEMINI_API_KEY");
    names.push_back("GOOGLE_API_KEY");
  }
  return names;
}

utils::Result<std::string> ReadKeyFile(const std::string& path) {
  // Opened once: the mode and owner checked are those of the file read.
  auto read = utils::ReadFileStart(path, utils::MaxLineBytes);
  if (!read) return utils::Wrap("failed to read the key file", read.error());
  const utils::FileInfo& info = read->Info;
  if ((info.Mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.Mode & 07777));
    return utils::Fail("the key file " + path + " may be read by other users (mode " + mode +
                       "); keep it private: chmod 600 " + path);
  }
  if (!utils::OwnedByInvokingUser(info)) {
    return utils::Fail("the key file " + path + " belongs to another user (uid " + std::to_string(info.Owner) +
                       "); use a file of your own");
  }
  std::string_view content = read->Content;
  const std::size_t end = content.find('\n');
  if (end == std::string_view::npos && content.size() == utils::MaxLineBytes) {
    return utils::Fail("the key file " + path + " holds no key on its first line: the line is too long");
  }
  std::string key(utils::TrimSpace(content.substr(0, end)));
  if (key.empty()) return utils::Fail("the key file " + path + " holds no key on its first line");
  return key;
}

namespace {

// `keyless`: the service is on this machine, where an empty key is no key.
utils::Result<std::string> apiKey(utils::Console& console, const std::string& provider, const KeySources& keys,
                                  bool keyless) {
  if (keys.File) {
    auto key = keys.FileKey ? utils::Result<std::string>(*keys.FileKey) : ReadKeyFile(*keys.File);
    if (key) console.Print("\nUsing the API key for " + provider + " from the file " + *keys.File + ".\n");
    return key;
  }
  for (std::string_view name : KeyVariables(provider)) {
    const char* value = keys.Getenv ? keys.Getenv(std::string(name).c_str()) : nullptr;
    if (value == nullptr) continue;
    std::string key(utils::TrimSpace(value));
    if (key.empty()) continue;
    console.Print("\nUsing the API key for " + provider + " from " + std::string(name) + ".\n");
    return key;
  }
  console.Print("\nEnter your API key for " + provider + ": ");
  std::string key = console.ReadSecretWord();
  if (key.empty() && keyless) {
    console.Print("No API key: the server is on this machine, and its requests carry none.\n");
    return key;
  }
  if (key.empty()) return utils::Fail("API key is required");
  return key;
}

bool onThisMachine(const std::string& endpoint) {
  auto url = transport::parseURL(endpoint);
  return url && transport::isLoopbackHost(*url);
}

}  // namespace

utils::Result<std::string> CustomEndpoint(const std::string& typed) {
  auto url = transport::parseURL(typed);
  if (!url) return typed;  // the connection test says what is wrong with it
  const std::size_t end = typed.find_first_of("?#");
  const std::string head = typed.substr(0, end);
  const std::string tail = end == std::string::npos ? "" : typed.substr(end);
  // Shown without its query or password.
  const std::string shown = url->Redacted();
  for (std::string_view native : {"/api/chat", "/api/generate"}) {
    if (url->Path.ends_with(native) && shown.ends_with(native)) {
      return utils::Fail("the endpoint " + shown +
                         " is Ollama's own API, which Kelvora does not speak; use its chat-completions endpoint " +
                         shown.substr(0, shown.size() - native.size()) + "/v1/chat/completions");
    }
  }
  if (url->Path.ends_with("/v1") && head.ends_with("/v1")) return head + "/chat/completions" + tail;
  if (url->Path.ends_with("/v1/") && head.ends_with("/v1/")) return head + "chat/completions" + tail;
  return typed;
}

namespace {

// A custom service's endpoint, taken as typed, empty included (a bad one
// shows at the connection test), and its model.
utils::Status chooseCustomService(utils::Console& console, const std::optional<std::string>& model,
                                  types::AIConfig& config) {
  const std::string typed = utils::GetUserInput(console, "API endpoint", "");
  auto endpoint = CustomEndpoint(typed);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (*endpoint != typed) {
    auto url = transport::parseURL(*endpoint);
    console.Print("The endpoint ends in /v1: the requests go to " + (url ? url->Redacted() : *endpoint) + ".\n");
  }
  config.Endpoint = std::move(*endpoint);
  config.Model = utils::GetUserInput(console, "Model name", model.value_or(""));
  return {};
}

// The service picked from the menu, its endpoint and its model: --model's
// `model`, or the service's default or the one asked for.
utils::Result<types::AIConfig> chooseService(utils::Console& console, const std::optional<std::string>& model) {
  const std::string rule(50, '=');
  console.Print("\n" + rule + "\nAI SERVICE CONFIGURATION\n" + rule +
                "\n"
                "\nAvailable AI providers:\n"
                "1. Groq (Fast inference)\n"
                "2. OpenRouter (Multiple models)\n"
                "3. Gemini (Google)\n"
                "4. Custom (OpenAI-compatible)\n");

  std::string choice = utils::GetUserInput(console, "Select provider (1-4)", "1");

  types::AIConfig config;
  if (choice == "1") {
    config.Provider = types::AIProviderGroq;
    config.Endpoint = GroqEndpoint;
    config.Model = model.value_or(std::string(GroqModel));
  } else if (choice == "2") {
    config.Provider = types::AIProviderOpenRouter;
    config.Endpoint = OpenRouterEndpoint;
    config.Model = utils::GetUserInput(console, "Model name", model.value_or(std::string(OpenRouterDefaultModel)));
  } else if (choice == "3") {
    config.Provider = types::AIProviderGemini;
    config.Model = model.value_or(std::string(GeminiModel));
    config.Endpoint = GeminiEndpointFor(config.Model);  // the model is named here, not in the body
  } else if (choice == "4") {
    config.Provider = types::AIProviderCustom;
    if (auto chosen = chooseCustomService(console, model, config); !chosen) return std::unexpected(chosen.error());
  } else {
    return utils::Fail("invalid provider selection");
  }
  return config;
}

}  // namespace

utils::Result<std::unique_ptr<Client>> ConfigureClient(utils::Console& console, const utils::Logger& logger,
                                                       const ServiceChoices& choices, const KeySources& keys) {
  auto config = chooseService(console, choices.Model);
  if (!config) return std::unexpected(config.error());

  const bool keyless = config->Provider == types::AIProviderCustom && onThisMachine(config->Endpoint);
  auto key = apiKey(console, config->Provider, keys, keyless);
  if (!key) return std::unexpected(key.error());
  // No screen or log line of the run may show it, whatever text brings it
  // there.
  utils::HideSecret(*key);

  config->APIKey = std::move(*key);
  config->MaxTokens =
      choices.MaxTokens.value_or(config->Provider == types::AIProviderCustom ? CustomBudget : BuiltInBudget);
  config->Temperature = temperature;

  std::unique_ptr<Client> client = NewClient(std::move(*config), logger, choices.Timeout);

  // Not the run context, but nothing is under way that an interrupt must
  // let finish: one ends the run at once, before any success is told.
  utils::Context neverCancelled;
  if (auto tested = utils::Interruptibly([&] { return client->validateConnection(neverCancelled); }); !tested) {
    return utils::Wrap("failed to validate AI connection", tested.error());
  }

  console.Print("✓ AI service configured successfully!\n");
  return client;
}

}  // namespace kelvora::ai

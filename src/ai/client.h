// Client is the AI service client: it sends prompts to the chosen service in
// its dialect (chat-completions, or generateContent for "gemini"), takes the
// model's reply out of the response, and turns the reply into a TLP
// configuration, falling back to the rule-based settings when the reply holds
// no usable JSON. One Client, and so one HTTPS connection, serves the whole
// run. ConfigureClient (provider.h) makes the run's Client.
//
// Its definition is split by concern, one file each: client.cpp (making it,
// the exchange, the connection test), prompt.cpp (the prompt) and
// generator.cpp (GenerateConfig: the configuration from the reply, or the
// fallback).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::ai {

class HttpClient;

class Client {
 public:
  Client(types::AIConfig config, const utils::Logger& logger);
  // The same with an HTTP client of the caller's (tests shorten its time
  // limit or trust a test CA with it).
  Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<HttpClient> httpClient);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the service for a configuration for this machine and these answers.
  utils::Result<types::TLPConfiguration> GenerateConfig(const utils::Context& ctx, const types::SystemInfo& sysInfo,
                                                        const types::UserPreferences& preferences);

  const types::AIConfig& Config() const { return config_; }

  // The steps, public for tests.

  // client.cpp: the exchange and the connection test.
  // Sends `prompt` in the dialect of the provider and returns the model's
  // reply. Every occurrence of the API key in what it returns, the reply and
  // every error text alike, is replaced by "[redacted]", so callers may show
  // or log its results as they are.
  utils::Result<std::string> makeRequest(const utils::Context& ctx, const std::string& prompt);
  utils::Result<std::string> extractContent(std::string_view responseBody) const;
  // Sends the connection test prompt; the reply must hold "OK".
  utils::Status validateConnection(const utils::Context& ctx);

  // prompt.cpp
  std::string buildPrompt(const types::SystemInfo& sysInfo, const types::UserPreferences& preferences) const;

  // generator.cpp
  utils::Result<types::TLPConfiguration> parseResponse(const std::string& response, const types::SystemInfo& sysInfo,
                                                       const types::UserPreferences& preferences) const;
  types::TLPConfiguration generateFallbackConfig(const types::SystemInfo& sysInfo,
                                                 const types::UserPreferences& preferences) const;

 private:
  types::AIConfig config_;
  std::unique_ptr<HttpClient> httpClient_;
  utils::Logger logger_;  // carries component=ai
};

std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger);

}  // namespace kelvora::ai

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

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/request_body.h"
#include "ai/retry.h"
#include "ai/service_answer.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"
#include "utils/time_limit.h"

namespace kelvora::transport {
class HttpClient;
struct HttpError;
}  // namespace kelvora::transport

namespace kelvora::ai {

// Why a connection test whose answer was cut fails.
inline constexpr std::string_view CutAtTokenLimitText = "the service's answer was cut at its token limit";

// The first warning of a fallback made after the service did answer, before
// the reason its reply could not be used.
inline constexpr std::string_view UnusedReplyWarning = "the AI service's reply could not be used: ";

// The time one exchange may take in all, retries and the waits between them
// included. Thinking models may take a while over the configuration; the
// connection test is a short question.
inline constinit utils::TimeLimit ConnectionTestTimeLimit{"connection-test", std::chrono::seconds(30)};
inline constinit utils::TimeLimit ConfigurationTimeLimit{"configuration", std::chrono::seconds(60)};

// The answer budgets. The built-in services' free plans count the budget
// against their limits before they run a request (Groq allows 8,000 tokens a
// minute for the prompt and the budget together): the connection test and the
// configuration request of one run fit in one such minute, with room left for
// a thinking model's reasoning at a low effort. A custom service keeps the
// budget of its plain form unless --max-tokens sets another.
inline constexpr int64_t BuiltInBudget = 4096;
inline constexpr int64_t CustomBudget = 1500;
inline constexpr int64_t ConnectionTestBudget = 1024;

// How the Client's exchanges go; tests shorten the limits and the waits.
struct ClientOptions {
  std::chrono::milliseconds ConnectionTestLimit = ConnectionTestTimeLimit;
  std::chrono::milliseconds ConfigurationLimit = ConfigurationTimeLimit;
  RetryPolicy Retries;
  // While a request waits, a status line on this descriptor shows it when it
  // is a terminal; -1 shows none.
  int StatusFd = -1;
};

// One exchange: the status line shown while it waits (none when empty), the
// time it may take in all, and the answer budget it asks for (0: the
// configuration's MaxTokens).
struct Exchange {
  std::string Waiting;
  std::chrono::milliseconds TimeLimit = ConnectionTestTimeLimit;
  int64_t MaxTokens = 0;
};

class Client {
 public:
  Client(types::AIConfig config, const utils::Logger& logger);
  // The same with an HTTP client of the caller's, or the default one when it
  // is null (tests trust a test CA or leave the proxy out with their own).
  Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<transport::HttpClient> httpClient,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the service for a configuration for this machine and these answers.
  utils::Result<types::TLPConfiguration> GenerateConfig(const utils::Context& ctx, const types::SystemInfo& sysInfo,
                                                        const types::UserPreferences& preferences);

  const types::AIConfig& Config() const { return config_; }

  // Sends the connection test prompt; the reply must hold "OK".
  utils::Status validateConnection(const utils::Context& ctx);

 private:
  // The steps one at a time (client_steps.h).
  friend class ClientSteps;

  // client.cpp: the exchange.
  // Sends `prompt` in the dialect of the provider and returns the model's
  // reply as it came, asking again where retry.h says so, all within the
  // exchange's time limit. In its error texts, what came from the service or
  // the transport has the API key masked and is cut after 4 KiB
  // (shown_text.h), so callers may show or log them as they are.
  utils::Result<ModelReply> makeRequest(const utils::Context& ctx, const std::string& prompt,
                                        const Exchange& exchange = {});
  utils::Result<ModelReply> extractContent(std::string_view responseBody) const;

  // prompt.cpp
  std::string buildPrompt(const types::SystemInfo& sysInfo, const types::UserPreferences& preferences) const;

  // generator.cpp
  utils::Result<types::TLPConfiguration> parseResponse(const std::string& response, const types::SystemInfo& sysInfo,
                                                       const types::UserPreferences& preferences) const;
  // `unusedReply`, when not empty, says why the reply the service sent could
  // not be used; the first warning then says so in place of "unavailable".
  types::TLPConfiguration generateFallbackConfig(const types::SystemInfo& sysInfo,
                                                 const types::UserPreferences& preferences,
                                                 std::string_view unusedReply = {}) const;

  // A text from the service or the transport as error texts and log lines
  // show it (shown_text.h).
  std::string shown(std::string_view text) const;
  // The error of a failed Post in the words of its stage; after `deadline`,
  // for a local server, with why an exchange may run out of time there: its
  // model may still be loading.
  utils::Error postError(const utils::Context& ctx, const transport::HttpError& failed,
                         std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) const;

  types::AIConfig config_;
  std::unique_ptr<transport::HttpClient> httpClient_;
  utils::Logger logger_;  // carries component=ai
  ClientOptions options_;
  // The optional members the requests carry: each until the service refuses
  // it once, and not for the rest of the run after.
  FieldSet fields_;
};

// The run's client: its status lines go to standard output; `timeLimit`,
// when given, is the limit of both exchanges.
std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger,
                                  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

}  // namespace kelvora::ai

// The Client's construction, its exchange with the service (the request in
// the provider's dialect, the transport's failures put in the words of each
// stage, the reply or the service's refusal read from each response, and the
// attempts retry.h asks for, all before one deadline) and the connection
// test.
#include "ai/client.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ai/http_client.h"
#include "ai/provider.h"
#include "ai/request_body.h"
#include "ai/shown_text.h"
#include "utils/status_line.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// "1s", "2.5s", "0.01s".
std::string secondsText(std::chrono::milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (long long rest = d.count() % 1000; rest != 0) {
    std::string frac = std::to_string(1000 + rest).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out + "s";
}

// The error of a failed Post (or of a pause cut short) in the words of its
// stage, the key masked.
utils::Error transportError(const HttpError& err, std::string_view key) {
  utils::Error reason = maskKeyInError(err.Err, key);
  switch (err.Stage) {
    case HttpStage::Create: return utils::Error("failed to create request", std::move(reason));
    case HttpStage::Send: break;
    case HttpStage::Read: return utils::Error("failed to read response", std::move(reason));
  }
  return utils::Error("request failed", std::move(reason));
}

}  // namespace

Client::Client(types::AIConfig config, const utils::Logger& logger) : Client(std::move(config), logger, nullptr) {}

Client::Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<HttpClient> httpClient,
               ClientOptions options)
    : config_(std::move(config)),
      httpClient_(httpClient ? std::move(httpClient) : std::make_unique<HttpClient>()),
      logger_(logger.WithComponent("ai")),
      options_(options) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger) {
  ClientOptions options;
  options.StatusFd = utils::StandardOutput;
  return std::make_unique<Client>(std::move(config), logger, nullptr, options);
}

std::string Client::shown(std::string_view text) const { return shownText(text, config_.APIKey); }

utils::Result<std::string> Client::requestBody(const std::string& prompt, bool thinkingConfig) const {
  if (config_.Provider == types::AIProviderGemini) return generateContentBody(config_, prompt, thinkingConfig);
  return chatCompletionsBody(config_, prompt);
}

utils::Result<ModelReply> Client::makeRequest(const utils::Context& ctx, const std::string& prompt,
                                              const Exchange& exchange) {
  using std::chrono::steady_clock;
  const std::string& key = config_.APIKey;
  const steady_clock::time_point deadline = steady_clock::now() + exchange.TimeLimit;

  logger_.Debug("Making AI request", {{"prompt_length", prompt.size()}});
  logger_.Debug("Full prompt being sent", {{"prompt", prompt}});

  const bool gemini = config_.Provider == types::AIProviderGemini;
  auto body = requestBody(prompt, thinkingConfig_);
  if (!body) return utils::Wrap("failed to marshal request", body.error());
  logger_.Debug("Request body", {{"json", *body}});

  // The key travels in a header for both dialects, never in the address, so
  // no address that may reach a log, a proxy or an error text carries it.
  std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}};
  if (gemini) {
    headers.push_back({"x-goog-api-key", key});
  } else {
    headers.push_back({"Authorization", "Bearer " + key});
  }

  // One line for the whole exchange, the waits between attempts included,
  // with the time since it began.
  utils::StatusLine status(exchange.Waiting.empty() ? -1 : options_.StatusFd, exchange.Waiting);
  ExchangeObserver observer;
  observer.Waiting = [&status] { status.Tick(); };

  int retries = 0;
  for (int attempt = 1;; ++attempt) {
    auto response = httpClient_->Post(ctx, config_.Endpoint, headers, *body, observer, deadline);
    if (!response) return std::unexpected(transportError(response.error(), key));
    ServiceAnswer answer = readServiceAnswer(config_, response->Status, response->Body);
    if (answer.Reply) {
      if (answer.Reply->RefusedAsJSON) {
        status.Clear();  // a log line starts on a clean line
        logger_.Warn("The service refused the model's reply as JSON; reading it all the same",
                     {{"status", response->Status}});
      }
      return std::move(*answer.Reply);
    }
    // A reply of the wrong shape is no refusal of the service's: asking again
    // would get the same.
    if (answer.Status == 0) return std::unexpected(answer.Reply.error());

    const Refusal refusal{answer.Status, response->RetryAfter, answer.RetryDelay, answer.DailyQuota,
                          answer.ThinkingRefused};
    const ExchangeState state{retries, !thinkingConfig_, steady_clock::now(), deadline,
                              std::chrono::system_clock::now()};
    auto next = nextAttempt(options_.Retries, refusal, state);
    if (!next) return std::unexpected(answer.Reply.error());

    status.Clear();
    if (next->WithoutThinking) {
      // The model takes no thinking level (or not this one): the request as
      // it was without it, now and for the rest of the run.
      logger_.Warn("Retrying AI request without thinkingConfig", {{"status", answer.Status}, {"attempt", attempt + 1}});
      thinkingConfig_ = false;
      body = requestBody(prompt, thinkingConfig_);
      if (!body) return utils::Wrap("failed to marshal request", body.error());
      logger_.Debug("Request body", {{"json", *body}});
      continue;
    }
    ++retries;
    logger_.Warn("Retrying AI request",
                 {{"status", answer.Status}, {"wait", secondsText(next->Wait)}, {"attempt", attempt + 1}});
    if (auto paused = httpClient_->Pause(ctx, config_.Endpoint, next->Wait, observer); !paused)
      return std::unexpected(transportError(paused.error(), key));
  }
}

utils::Result<ModelReply> Client::extractContent(std::string_view responseBody) const {
  return readServiceAnswer(config_, 200, responseBody).Reply;
}

utils::Status Client::validateConnection(const utils::Context& ctx) {
  const Exchange exchange{"Asking the AI service (" + config_.Provider + ") to confirm the connection...",
                          options_.ConnectionTestLimit};
  auto reply = makeRequest(ctx, std::string(ConnectionTestPrompt), exchange);
  if (!reply) return utils::Wrap("connection test failed", reply.error());
  if (reply->CutAtTokenLimit) {
    return utils::Wrap("connection test failed", utils::Error(std::string(CutAtTokenLimitText)));
  }
  // Upper-casing only changes whether "OK" is found through the ASCII letters
  // o and k, so ASCII upper-casing gives the same verdict as Unicode's.
  if (utils::ToUpper(reply->Text).find("OK") == std::string::npos) {
    return utils::Fail("unexpected response from AI service: " + shown(reply->Text));
  }
  return {};
}

}  // namespace kelvora::ai

// The Client's construction, its exchange with the service (the request in
// the provider's dialect, the transport's failures put in the words of each
// stage, and the reply taken out of the response) and the connection test.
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

}  // namespace

Client::Client(types::AIConfig config, const utils::Logger& logger) : Client(std::move(config), logger, nullptr) {}

Client::Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<HttpClient> httpClient,
               int statusFd)
    : config_(std::move(config)),
      httpClient_(httpClient ? std::move(httpClient) : std::make_unique<HttpClient>()),
      logger_(logger.WithComponent("ai")),
      statusFd_(statusFd) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger) {
  return std::make_unique<Client>(std::move(config), logger, nullptr, utils::StandardOutput);
}

std::string Client::shown(std::string_view text) const { return shownText(text, config_.APIKey); }

utils::Result<ModelReply> Client::makeRequest(const utils::Context& ctx, const std::string& prompt,
                                              std::string_view waiting) {
  const std::string& key = config_.APIKey;

  logger_.Debug("Making AI request", {{"prompt_length", prompt.size()}});
  logger_.Debug("Full prompt being sent", {{"prompt", prompt}});

  const bool gemini = config_.Provider == types::AIProviderGemini;
  auto body = gemini ? generateContentBody(config_, prompt) : chatCompletionsBody(config_, prompt);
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

  utils::StatusLine status(waiting.empty() ? -1 : statusFd_, std::string(waiting));
  ExchangeObserver observer;
  observer.Waiting = [&status] { status.Tick(); };
  observer.Retrying = [&](long code, std::chrono::milliseconds wait, int attempt) {
    status.Clear();  // the log line starts on a clean line
    logger_.Warn("Retrying AI request",
                 {{"status", code}, {"wait", secondsText(wait)}, {"attempt", attempt}});
  };
  auto response = httpClient_->Post(ctx, config_.Endpoint, headers, *body, observer);
  status.Clear();
  if (!response) {
    utils::Error reason = maskKeyInError(response.error().Err, key);
    switch (response.error().Stage) {
      case HttpStage::Create: return utils::Wrap("failed to create request", std::move(reason));
      case HttpStage::Send: return utils::Wrap("request failed", std::move(reason));
      case HttpStage::Read: return utils::Wrap("failed to read response", std::move(reason));
    }
  }
  return readServiceAnswer(config_, response->Status, response->Body).Reply;
}

utils::Result<ModelReply> Client::extractContent(std::string_view responseBody) const {
  return readServiceAnswer(config_, 200, responseBody).Reply;
}

utils::Status Client::validateConnection(const utils::Context& ctx) {
  auto reply = makeRequest(ctx, std::string(ConnectionTestPrompt),
                           "Asking the AI service (" + config_.Provider + ") to confirm the connection...");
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

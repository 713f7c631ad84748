// The Client's construction, its exchange with the service (the request in
// the provider's dialect, the transport's failures put in the words of each
// stage, the reply or the service's refusal read from each response, and the
// attempts retry.h asks for, all before one deadline) and the connection
// test.
#include "ai/client.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ai/json_text.h"
#include "ai/provider.h"
#include "ai/request_body.h"
#include "ai/shown_text.h"
#include "transport/http_client.h"
#include "transport/url.h"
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
utils::Error transportError(const transport::HttpError& err, std::string_view key) {
  utils::Error reason = maskKeyInError(err.Err, key);
  switch (err.Stage) {
    case transport::HttpStage::Create: return utils::Error("failed to create request", std::move(reason));
    case transport::HttpStage::Send: break;
    case transport::HttpStage::Read: return utils::Error("failed to read response", std::move(reason));
  }
  return utils::Error("request failed", std::move(reason));
}

// The request's body in the provider's dialect, logged.
utils::Result<std::string> loggedBody(const types::AIConfig& config, const std::string& prompt,
                                      const RequestShape& shape, const utils::Logger& logger) {
  auto body = RequestBody(config, prompt, shape);
  if (!body) return utils::Wrap("failed to marshal request", body.error());
  logger.Debug("Request body", {{"json", *body}});
  return body;
}

// The key travels in a header for both dialects, never in the address, so no
// address that may reach a log, a proxy or an error text carries it. A local
// server asked without a key gets no header at all.
std::vector<transport::HttpHeader> requestHeaders(const types::AIConfig& config) {
  std::vector<transport::HttpHeader> headers = {{"Content-Type", "application/json"}};
  if (DialectOf(config) == Dialect::GenerateContent) {
    headers.push_back({"x-goog-api-key", config.APIKey});
  } else if (!config.APIKey.empty()) {
    headers.push_back({"Authorization", "Bearer " + config.APIKey});
  }
  return headers;
}

// A reply that was read other than from its content as JSON says so.
void warnOfHowItWasRead(const ModelReply& reply, long status, const utils::Logger& logger) {
  if (reply.RefusedAsJSON) {
    logger.Warn("The service refused the model's reply as JSON; reading it all the same", {{"status", status}});
  }
  if (!reply.ReadFrom.empty()) {
    logger.Warn("The model's content was empty; reading its answer from its reasoning", {{"field", reply.ReadFrom}});
  }
}

// The attempt after the service's refusal, as retry.h weighs it (`sent`: the
// optional members of the refused request); when there is none, the
// refusal's error, after advice on the answer budget where that helps.
utils::Result<NextAttempt> afterRefusal(const RetryPolicy& policy, ServiceAnswer& answer,
                                        const std::string& retryAfter, const FieldSet& sent,
                                        const ExchangeState& state) {
  Refusal refusal{answer.Status, retryAfter, answer.RetryDelay, answer.DailyQuota, answer.NoFreeTier,
                  std::nullopt, answer.OverLimit, answer.Affordable};
  if (answer.Status == 400) refusal.RefusedField = RefusedField(answer.Message, sent);
  if (auto next = nextAttempt(policy, refusal, state)) return *next;
  if (std::string advice = budgetAdvice(refusal, state.Budget); !advice.empty()) {
    return std::unexpected(utils::Error(advice, std::move(answer.Reply.error())));
  }
  return std::unexpected(answer.Reply.error());
}

// The request as it is asked again at once: without a member that the model
// or the server does not take (or not this value), now and for the rest of
// the run (`runFields`); or with a smaller answer budget.
void reshapeRequest(const NextAttempt& next, long status, int attempt, const utils::Logger& logger,
                    RequestShape& shape, FieldSet& runFields, bool& budgetLowered) {
  if (next.Without) {
    const std::string name(FieldName(*next.Without));
    logger.Warn("Retrying AI request without " + name, {{"status", status}, {"field", name}, {"attempt", attempt + 1}});
    shape.Fields.erase(*next.Without);
    runFields.erase(*next.Without);
  } else {
    logger.Warn("Retrying AI request with a smaller answer budget",
                {{"status", status}, {"max_tokens", *next.Budget}, {"attempt", attempt + 1}});
    shape.MaxTokens = *next.Budget;
    budgetLowered = true;
  }
}

}  // namespace

Client::Client(types::AIConfig config, const utils::Logger& logger) : Client(std::move(config), logger, nullptr) {}

Client::Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<transport::HttpClient> httpClient,
               ClientOptions options)
    : config_(std::move(config)),
      httpClient_(httpClient ? std::move(httpClient) : std::make_unique<transport::HttpClient>()),
      logger_(logger.WithComponent("ai")),
      options_(options),
      fields_(InitialFields(config_)) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger,
                                  std::optional<std::chrono::milliseconds> timeLimit) {
  ClientOptions options;
  options.StatusFd = utils::StandardOutput;
  if (timeLimit) options.ConnectionTestLimit = options.ConfigurationLimit = *timeLimit;
  return std::make_unique<Client>(std::move(config), logger, nullptr, options);
}

std::string Client::shown(std::string_view text) const { return shownText(text, config_.APIKey); }

utils::Error Client::postError(const utils::Context& ctx, const transport::HttpError& failed,
                               std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) const {
  utils::Error err = transportError(failed, config_.APIKey);
  if (ctx.Cancelled() || std::chrono::steady_clock::now() < deadline) return err;
  if (config_.Provider != types::AIProviderCustom) return err;
  auto url = transport::parseURL(config_.Endpoint);
  if (!url || !transport::isLoopbackHost(*url)) return err;
  return utils::Error("no answer from the local model server within " + secondsText(limit) +
                          "; a local model may still be loading, or need more time: give it longer with --timeout "
                          "SECONDS",
                      std::move(err));
}

utils::Result<ModelReply> Client::makeRequest(const utils::Context& ctx, const std::string& prompt,
                                              const Exchange& exchange) {
  using std::chrono::steady_clock;
  const std::string& key = config_.APIKey;
  const steady_clock::time_point deadline = steady_clock::now() + exchange.TimeLimit;

  logger_.Debug("Making AI request", {{"prompt_length", prompt.size()}});
  logger_.Debug("Full prompt being sent", {{"prompt", prompt}});

  RequestShape shape{exchange.MaxTokens > 0 ? exchange.MaxTokens : config_.MaxTokens, fields_};
  bool budgetLowered = false;
  auto body = loggedBody(config_, prompt, shape, logger_);
  if (!body) return std::unexpected(body.error());
  const std::vector<transport::HttpHeader> headers = requestHeaders(config_);

  // One line for the whole exchange, the waits between attempts included,
  // with the time since it began.
  utils::StatusLine status(exchange.Waiting.empty() ? -1 : options_.StatusFd, exchange.Waiting);
  transport::ExchangeObserver observer;
  observer.Waiting = [&status] { status.Tick(); };

  int retries = 0;
  for (int attempt = 1;; ++attempt) {
    auto response = httpClient_->Post(ctx, config_.Endpoint, headers, *body, observer, deadline);
    if (!response) return std::unexpected(postError(ctx, response.error(), deadline, exchange.TimeLimit));
    ServiceAnswer answer = readServiceAnswer(config_, response->Status, response->Body);
    if (answer.Reply) {
      status.Clear();  // a log line starts on a clean line
      warnOfHowItWasRead(*answer.Reply, response->Status, logger_);
      return std::move(*answer.Reply);
    }
    // A reply of the wrong shape is no refusal of the service's: asking again
    // would get the same.
    if (answer.Status == 0) return std::unexpected(answer.Reply.error());

    const ExchangeState state{retries, shape.MaxTokens, budgetLowered, steady_clock::now(), deadline,
                              std::chrono::system_clock::now()};
    auto next = afterRefusal(options_.Retries, answer, response->RetryAfter, shape.Fields, state);
    if (!next) return std::unexpected(next.error());

    status.Clear();
    if (next->Without || next->Budget) {
      reshapeRequest(*next, answer.Status, attempt, logger_, shape, fields_, budgetLowered);
      body = loggedBody(config_, prompt, shape, logger_);
      if (!body) return std::unexpected(body.error());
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
  // A short question: a small budget, which a custom service's plain form
  // keeps at its own.
  const int64_t most = config_.Provider == types::AIProviderCustom ? CustomBudget : ConnectionTestBudget;
  const Exchange exchange{"Asking the AI service (" + config_.Provider + ") to confirm the connection...",
                          options_.ConnectionTestLimit, std::min(config_.MaxTokens, most)};
  auto reply = makeRequest(ctx, std::string(ConnectionTestPrompt), exchange);
  if (!reply) return utils::Wrap("connection test failed", reply.error());
  if (reply->CutAtTokenLimit) {
    return utils::Wrap("connection test failed", utils::Error(std::string(CutAtTokenLimitText)));
  }
  // Upper-casing only changes whether "OK" is found through the ASCII letters
  // o and k, so ASCII upper-casing gives the same verdict as Unicode's.
  if (utils::ToUpper(withoutThinkingBlock(reply->Text)).find("OK") == std::string::npos) {
    return utils::Fail("unexpected response from AI service: " + shown(reply->Text));
  }
  return {};
}

}  // namespace kelvora::ai

// The Client's construction, its exchange with the service (the request in
// the provider's dialect, the transport's failures put in the words of each
// stage, and the reply taken out of the response) and the connection test.
#include "ai/client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "ai/http_client.h"
#include "ai/provider.h"
#include "ai/request_body.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

constexpr std::string_view redactedText = "[redacted]";

std::string redactText(std::string text, const std::string& key) {
  if (!key.empty()) utils::ReplaceAll(text, key, redactedText);
  return text;
}

// The same chain with the key replaced in every phrase.
utils::Error redactError(const utils::Error& err, const std::string& key) {
  if (key.empty()) return err;
  std::vector<std::string> phrases;
  for (const utils::Error* e = &err; e != nullptr; e = e->Unwrap()) phrases.push_back(redactText(e->Phrase(), key));
  utils::Error out(std::move(phrases.back()));
  for (std::size_t i = phrases.size() - 1; i-- > 0;) out = utils::Error(std::move(phrases[i]), std::move(out));
  // A key that spans two phrases is caught in the joined text.
  if (out.Text().find(key) != std::string::npos) return utils::Error(redactText(out.Text(), key));
  return out;
}

// Replaces invalid UTF-8 bytes by U+FFFD, so that a stray byte inside a JSON
// string reads as the replacement character instead of failing the whole
// response; outside strings it stays a syntax error.
std::string validUTF8(std::string_view s) {
  if (utils::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    utils::DecodedRune r = utils::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      utils::AppendRune(out, utils::RuneError);
    }
    i += r.size;
  }
  return out;
}

std::string parseErrorText(const nlohmann::json::exception& e) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
  std::string text = e.what();
  if (std::size_t close = text.find("] "); utils::StartsWith(text, "[json.exception.") && close != std::string::npos)
    text.erase(0, close + 2);
  return text;
}

}  // namespace

Client::Client(types::AIConfig config, const utils::Logger& logger)
    : Client(std::move(config), logger, std::make_unique<HttpClient>()) {}

Client::Client(types::AIConfig config, const utils::Logger& logger, std::unique_ptr<HttpClient> httpClient)
    : config_(std::move(config)),
      httpClient_(httpClient ? std::move(httpClient) : std::make_unique<HttpClient>()),
      logger_(logger.WithComponent("ai")) {}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(types::AIConfig config, const utils::Logger& logger) {
  return std::make_unique<Client>(std::move(config), logger);
}

utils::Result<std::string> Client::makeRequest(const utils::Context& ctx, const std::string& prompt) {
  const std::string& key = config_.APIKey;
  auto fail = [&](utils::Error err) -> utils::Result<std::string> {
    return std::unexpected(redactError(err, key));
  };

  logger_.Debug("Making AI request", {{"prompt_length", prompt.size()}});
  logger_.Debug("Full prompt being sent", {{"prompt", prompt}});

  const bool gemini = config_.Provider == types::AIProviderGemini;
  auto body = gemini ? generateContentBody(config_, prompt) : chatCompletionsBody(config_, prompt);
  if (!body) return fail(utils::Error("failed to marshal request", body.error()));
  logger_.Debug("Request body", {{"json", *body}});

  // The key travels in a header for both dialects, never in the address, so
  // no address that may reach a log, a proxy or an error text carries it.
  std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}};
  if (gemini) {
    headers.push_back({"x-goog-api-key", key});
  } else {
    headers.push_back({"Authorization", "Bearer " + key});
  }

  auto response = httpClient_->Post(ctx, config_.Endpoint, headers, *body);
  if (!response) {
    switch (response.error().Stage) {
      case HttpStage::Create:
        return fail(utils::Error("failed to create request", response.error().Err));
      case HttpStage::Send:
        return fail(utils::Error("request failed", response.error().Err));
      case HttpStage::Read:
        return fail(utils::Error("failed to read response", response.error().Err));
    }
  }
  if (response->Status != 200) {
    return fail(utils::Error("API request failed with status " + std::to_string(response->Status) + ": " +
                             response->Body));
  }
  auto content = extractContent(response->Body);
  if (!content) return fail(content.error());
  return redactText(std::move(*content), key);
}

utils::Result<std::string> Client::extractContent(std::string_view responseBody) const {
  using nlohmann::json;
  json doc;
  try {
    doc = json::parse(validUTF8(responseBody));
  } catch (const json::exception& e) {
    // A syntax error, or a number beyond the range of a double (1e400),
    // which the reader reports as out of range rather than as a parse error.
    if (utils::TrimSpace(responseBody).empty())
      return utils::Wrap("failed to parse response JSON", utils::Error("unexpected end of JSON input"));
    return utils::Wrap("failed to parse response JSON", utils::Error(parseErrorText(e)));
  }
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) {
    return utils::Wrap("failed to parse response JSON",
                       utils::Error(std::string("json: cannot unmarshal ") + doc.type_name() + " into an object"));
  }

  const bool gemini = config_.Provider == types::AIProviderGemini;
  // One step of the path: the member `name` of `obj`, of the given kind.
  auto member = [](const json& obj, const char* name) -> const json* {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  auto firstObject = [](const json* arr) -> const json* {
    if (arr == nullptr || !arr->is_array() || arr->empty() || !(*arr)[0].is_object()) return nullptr;
    return &(*arr)[0];
  };
  const json* text = nullptr;
  if (gemini) {
    const json* candidate = firstObject(member(doc, "candidates"));
    const json* content = candidate ? member(*candidate, "content") : nullptr;
    if (content != nullptr && content->is_object()) {
      const json* part = firstObject(member(*content, "parts"));
      text = part ? member(*part, "text") : nullptr;
    }
  } else {
    const json* choice = firstObject(member(doc, "choices"));
    const json* message = choice ? member(*choice, "message") : nullptr;
    if (message != nullptr && message->is_object()) text = member(*message, "content");
  }
  if (text == nullptr || !text->is_string()) return utils::Fail("unexpected response format");
  return text->get<std::string>();
}

utils::Status Client::validateConnection(const utils::Context& ctx) {
  auto reply = makeRequest(ctx, std::string(ConnectionTestPrompt));
  if (!reply) return utils::Wrap("connection test failed", reply.error());
  // Upper-casing only changes whether "OK" is found through the ASCII letters
  // o and k, so ASCII upper-casing gives the same verdict as Unicode's.
  if (utils::ToUpper(*reply).find("OK") == std::string::npos) {
    return utils::Fail("unexpected response from AI service: " + *reply);
  }
  return {};
}

}  // namespace kelvora::ai

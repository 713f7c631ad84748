/*
 * Builds refusal replies in the shapes of several AI services and decides which requests get them.
 * The builders only turn numbers and a model name into a status and JSON body. RefusedMembers
 * picks a refusal from the host, model and members of a body, while TokensPerMinute and
 * CreditCheck wrap another handler and call it only for requests they admit. Both wrappers rest on
 * the same rough token estimates, so a request is charged, refused and refunded in one unit. Only
 * TokensPerMinute keeps state between requests, a bucket guarded by a mutex.
 */
#include "support/ai_service/admission.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace kelvora::testing {
namespace {

using json = nlohmann::json;

// The callers' nested braces rely on nlohmann's rule that a list made up only of pairs starting
// with a string becomes an object; any other list becomes an array.
Reply jsonStatus(int status, const json& body) { return StatusReply(status, body.dump()); }

// The request's body as JSON, or null.
json bodyOf(const RecordedRequest& request) { return json::parse(request.Body, nullptr, false); }

// "7.275s", as Groq writes a wait.
std::string waitText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

// Ends in "(TPM): " because both callers append "Limit ..." directly.
std::string groqTPM(std::string_view model) {
  return "for model `" + std::string(model) +
         "` in organization `org_01standin` service tier `on_demand` on tokens per minute (TPM): ";
}

}  // namespace

// Shares its type and code with GroqMinuteFull; the status, the wording and the absence of a
// retry-after header tell a client that waiting will not help.
Reply GroqRequestTooLarge(std::string_view model, int64_t limit, int64_t requested) {
  return jsonStatus(413, {{"error",
                           {{"message", "Request too large " + groqTPM(model) + "Limit " + std::to_string(limit) +
                                            ", Requested " + std::to_string(requested) +
                                            ", please reduce your message size and try again. Need more tokens? "
                                            "Upgrade to Dev Tier today at https://console.groq.com/settings/billing"},
                            {"type", "tokens"},
                            {"code", "rate_limit_exceeded"}}}});
}

Reply GroqMinuteFull(std::string_view model, int64_t limit, int64_t used, int64_t requested,
                     std::chrono::milliseconds wait) {
  Reply r = jsonStatus(429, {{"error",
                              {{"message", "Rate limit reached " + groqTPM(model) + "Limit " + std::to_string(limit) +
                                               ", Used " + std::to_string(used) + ", Requested " +
                                               std::to_string(requested) + ". Please try again in " +
                                               waitText(wait) +
                                               ". Need more tokens? Upgrade to Dev Tier today at "
                                               "https://console.groq.com/settings/billing"},
                               {"type", "tokens"},
                               {"code", "rate_limit_exceeded"}}}});
  // Whole seconds, rounded up, so a client that obeys only the header does not come back early:
  // 7275 ms gives (7275 + 999) / 1000 = 8, while exactly 20000 ms stays 20.
  r.Headers.push_back({"retry-after", std::to_string((wait.count() + 999) / 1000)});
  return r;
}

Reply GroqReasoningEffortRefused(bool noneOrDefault) {
  return jsonStatus(400, {{"error",
                           {{"message", noneOrDefault ? "`reasoning_effort` must be one of `none` or `default`"
                                                      : "`reasoning_effort` is not supported with this model"},
                            {"type", "invalid_request_error"},
                            {"param", "reasoning_effort"}}}});
}

Reply GeminiJSONModeRefused(std::string_view model) {
  return jsonStatus(400, {{"error",
                           {{"code", 400},
                            {"message", "JSON mode is not enabled for models/" + std::string(model)},
                            {"status", "INVALID_ARGUMENT"}}}});
}

Reply GeminiThinkingNotEnabled(std::string_view model) {
  return jsonStatus(400, {{"error",
                           {{"code", 400},
                            {"message", "Thinking is not enabled for models/" + std::string(model)},
                            {"status", "INVALID_ARGUMENT"}}}});
}

// The status is 429 and a retry delay is given, yet the limit is 0, so waiting cannot help. Only
// the zero, in the message and in quotaValue (a string there), sets this apart from a quota that
// is used up for now.
Reply GeminiNoFreeTier(std::string_view model) {
  const std::string metric = "generativelanguage.googleapis.com/generate_content_free_tier_requests";
  return jsonStatus(
      429, {{"error",
             {{"code", 429},
              {"message", "You exceeded your current quota, please check your plan and billing details. For more "
                          "information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits. "
                          "\n* Quota exceeded for metric: " +
                              metric + ", limit: 0, model: " + std::string(model) + "\nPlease retry in 30s."},
              {"status", "RESOURCE_EXHAUSTED"},
              {"details", json::array({{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                                        {"violations", json::array({{{"quotaMetric", metric},
                                                                     {"quotaId", "GenerateRequestsPerDayPerProjectPerModel-FreeTier"},
                                                                     {"quotaValue", "0"}}})}},
                                       {{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                        {"retryDelay", "30s"}}})}}}});
}

Reply OpenRouterCredits(int64_t requested, int64_t affordable) {
  return jsonStatus(402, {{"error",
                           {{"message", "This request requires more credits, or fewer max_tokens. You requested up to " +
                                            std::to_string(requested) + " tokens, but can only afford " +
                                            std::to_string(affordable) +
                                            ". To increase, visit https://openrouter.ai/settings/credits and upgrade "
                                            "to a paid account"},
                            {"code", 402},
                            {"metadata", {{"provider_name", nullptr}}}}},
                          {"user_id", "user_standin"}});
}

// The outer message is generic. The member refused is named only in metadata.raw, which is itself
// JSON text inside a string and needs a second parse or a text search.
Reply OpenRouterReasoningRefused() {
  return jsonStatus(400, {{"error",
                           {{"message", "Provider returned error"},
                            {"code", 400},
                            {"metadata",
                             {{"raw", "{\"object\":\"error\",\"message\":\"Unrecognized request argument supplied: "
                                      "reasoning\",\"type\":\"invalid_request_error\"}"},
                              {"provider_name", "Mistral"}}}}},
                          {"user_id", "user_standin"}});
}

// Here error is a plain string, not an object with a message as in the other replies, so a client
// that goes straight to error.message finds nothing.
Reply LMStudioResponseFormatRefused() {
  return jsonStatus(400, {{"error", "'response_format.type' must be 'json_schema' or 'text'"}});
}

// A quarter of the prompt's size, rounded up, plus a fixed 42: a size of 4001 gives 1001 + 42 =
// 1043, and an empty prompt still counts 42.
int64_t PromptTokens(const RecordedRequest& request) {
  return static_cast<int64_t>((request.Prompt().size() + 3) / 4) + 42;
}

// The prompt estimate plus the whole answer budget asked for, whatever the answer's later length.
// An integer max_tokens wins over generationConfig.maxOutputTokens; with neither, or with a body
// that is not a JSON object, the budget is 0.
int64_t RequestedTokens(const RecordedRequest& request) {
  const json body = bodyOf(request);
  int64_t budget = 0;
  if (body.is_object() && body.contains("max_tokens") && body["max_tokens"].is_number_integer()) {
    budget = body["max_tokens"].get<int64_t>();
  } else if (body.is_object() && body.contains("generationConfig") && body["generationConfig"].is_object() &&
             body["generationConfig"].contains("maxOutputTokens")) {
    budget = body["generationConfig"]["maxOutputTokens"].get<int64_t>();
  }
  return PromptTokens(request) + budget;
}

// Measures the whole reply body, JSON wrapping included, so it counts more than the answer's text
// alone.
int64_t AnswerTokens(const Reply& reply) { return static_cast<int64_t>((reply.Body.size() + 3) / 4); }

// Gives the first refusal that applies, or nothing when the request may go on, as it also does for
// a body that is not a JSON object.
std::optional<Reply> RefusedMembers(const RecordedRequest& request) {
  const std::string host = request.Host();
  const std::string model = request.Model();
  const json body = bodyOf(request);
  if (!body.is_object()) return std::nullopt;
  if (host == "api.groq.com" && body.contains("reasoning_effort") && !model.starts_with("openai/gpt-oss-")) {
    if (model.starts_with("qwen/")) {
      // An effort that is not a string becomes empty, and so is refused like an unknown word.
      const std::string effort = body["reasoning_effort"].is_string() ? body["reasoning_effort"].get<std::string>() : "";
      if (effort != "none" && effort != "default") return GroqReasoningEffortRefused(true);
    } else {
      return GroqReasoningEffortRefused(false);
    }
  }
  if (host == "generativelanguage.googleapis.com" && model.starts_with("gemma-") &&
      body.contains("generationConfig") && body["generationConfig"].is_object()) {
    const json& generation = body["generationConfig"];
    // Checked before thinkingConfig, so a body with both members hears of JSON mode first and of
    // thinking only once that is dropped.
    if (generation.contains("responseMimeType") && generation["responseMimeType"] == "application/json")
      return GeminiJSONModeRefused(model);
    if (generation.contains("thinkingConfig")) return GeminiThinkingNotEnabled(model);
  }
  if (host == "openrouter.ai" && model == OpenRouterModelWithoutReasoning && body.contains("reasoning"))
    return OpenRouterReasoningRefused();
  return std::nullopt;
}

Handler TokensPerMinute(int64_t limit, Handler inner) {
  // A bucket of `limit` tokens that fills again at limit/60 a second.
  struct Bucket {
    std::mutex mu;
    double tokens;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };
  // Shared, because the returned handler outlives this call and its copies must draw on one
  // bucket; the mutex also makes Bucket impossible to copy.
  auto bucket = std::make_shared<Bucket>();
  bucket->tokens = static_cast<double>(limit);
  const double perSecond = static_cast<double>(limit) / 60.0;
  return [=](const RecordedRequest& request) {
    const int64_t requested = RequestedTokens(request);
    const std::string model = request.Model();
    // Must come before the bucket: it never holds more than limit, so no wait would ever be long
    // enough for such a request.
    if (requested > limit) return GroqRequestTooLarge(model, limit, requested);
    {
      std::lock_guard lock(bucket->mu);
      const auto now = std::chrono::steady_clock::now();
      // Refills for the time since the last look, capped at limit so that idle time is not saved
      // up.
      bucket->tokens = std::min(static_cast<double>(limit),
                                bucket->tokens + perSecond * std::chrono::duration<double>(now - bucket->at).count());
      bucket->at = now;
      if (bucket->tokens < static_cast<double>(requested)) {
        // The time until the shortfall has refilled. With limit 6000 the bucket gains 100 a
        // second, so 3000 requested against 1000 left waits 2000 / 100 = 20 seconds. A refused
        // request takes nothing from the bucket.
        const auto wait = std::chrono::milliseconds(
            static_cast<int64_t>(std::ceil((static_cast<double>(requested) - bucket->tokens) / perSecond * 1000.0)));
        const int64_t used = limit - static_cast<int64_t>(bucket->tokens);
        return GroqMinuteFull(model, limit, used, requested, wait);
      }
      // The full budget is taken before the answer is known, so requests running at the same time
      // cannot be admitted on the same tokens.
      bucket->tokens -= static_cast<double>(requested);
    }
    // Runs with the lock released, so a slow inner handler does not hold up other requests; the
    // mutex is not recursive, and locking it again below relies on that too.
    Reply reply = inner(request);
    // What the answer did not use of its budget is given back.
    const int64_t unused = std::max<int64_t>(0, requested - PromptTokens(request) - AnswerTokens(reply));
    std::lock_guard lock(bucket->mu);
    // A budget of 1000 with a reply body of 400 bytes, 100 tokens, returns 900. An answer longer
    // than its budget returns 0 and costs nothing extra.
    bucket->tokens = std::min(static_cast<double>(limit), bucket->tokens + static_cast<double>(unused));
    return reply;
  };
}

Handler CreditCheck(int64_t affordable, Handler inner) {
  return [=](const RecordedRequest& request) {
    // Taking the prompt estimate off again leaves just the answer budget. Nothing is deducted
    // between requests: each is held to the same affordable figure, and a budget equal to it
    // passes.
    const int64_t budget = RequestedTokens(request) - PromptTokens(request);
    if (budget > affordable) return OpenRouterCredits(budget, affordable);
    return inner(request);
  };
}

}  // namespace kelvora::testing

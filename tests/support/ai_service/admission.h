// How the services admit a request before any model sees it, as their
// documentation and public reports show, so that the stand-in refuses what
// the real service would refuse:
//   - Groq counts the prompt and the whole answer budget (max_tokens) against
//     a model's tokens per minute before it runs a request (8,000 on the free
//     plan for the openai/gpt-oss models). A request over the limit itself is
//     a 413 "Request too large … Limit 8000, Requested 8257"; one that does
//     not fit in what is left of the minute a 429 "Rate limit reached … Limit
//     8000, Used 6637, Requested 2331. Please try again in 7.275s." with
//     Retry-After. The allowance comes back evenly over the minute, and what
//     the answer did not use of its budget is given back once it is sent.
//   - Groq takes reasoning_effort "low" only for the openai/gpt-oss models;
//     its qwen models take "none" or "default", its other models none at all.
//   - Gemini's Gemma models take no JSON mode and no thinking settings.
//   - OpenRouter checks the budget against the key's credits before routing:
//     402 "… You requested up to 8192 tokens, but can only afford 2650. …";
//     some providers behind it refuse "reasoning", which OpenRouter passes on
//     as a 400 "Provider returned error" with the provider's own words in
//     error.metadata.raw.
//   - LM Studio takes response_format "json_schema" or "text" only, and
//     writes its error as a string.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/ai_service/stand_in_service.h"

namespace kelvora::testing {

// The OpenRouter model whose provider refuses the "reasoning" member.
inline constexpr std::string_view OpenRouterModelWithoutReasoning = "mistralai/mistral-small-3.2-24b-instruct:free";

// The refusals in the services' own words.
Reply GroqRequestTooLarge(std::string_view model, int64_t limit, int64_t requested);
Reply GroqMinuteFull(std::string_view model, int64_t limit, int64_t used, int64_t requested,
                     std::chrono::milliseconds wait);
Reply GroqReasoningEffortRefused(bool noneOrDefault);
Reply GeminiJSONModeRefused(std::string_view model);
Reply GeminiThinkingNotEnabled(std::string_view model);
Reply GeminiNoFreeTier(std::string_view model);
Reply OpenRouterCredits(int64_t requested, int64_t affordable);
Reply OpenRouterReasoningRefused();
Reply LMStudioResponseFormatRefused();

// The tokens a request asks of a tokens-per-minute count: its prompt, about
// four bytes a token with the chat template's 42, and its answer budget.
int64_t PromptTokens(const RecordedRequest& request);
int64_t RequestedTokens(const RecordedRequest& request);
// The tokens an answer used: about four bytes a token of its text.
int64_t AnswerTokens(const Reply& reply);

// The refusal of the service the request was sent to for a member its model
// does not take, by the request's host and model; nothing when it is taken.
std::optional<Reply> RefusedMembers(const RecordedRequest& request);

// A handler that admits each request to `inner` as Groq's tokens-per-minute
// count does with `limit` tokens a minute.
Handler TokensPerMinute(int64_t limit, Handler inner);
// A handler that refuses, as OpenRouter does, every budget above
// `affordable` tokens.
Handler CreditCheck(int64_t affordable, Handler inner);

}  // namespace kelvora::testing

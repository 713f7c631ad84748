// What one response of the AI service says, read once from its status and
// body: the model's reply (every text part of it, cut at the token limit or
// not), or the service's refusal in its own words together with what decides
// whether the exchange asks again (the status it stands for, the wait it asks
// for, a used-up daily quota, a refused thinking setting).
//
// The services report errors in more places than the status line:
//   - OpenRouter answers 200 with {"error":{"code":429,"message":...}} when the
//     model fails after the request was taken, or gives the first choice the
//     finish_reason "error" and an "error" member of the same form;
//   - Gemini names the wait in its body (a google.rpc.RetryInfo detail with
//     "retryDelay": "47s") and a daily quota in a google.rpc.QuotaFailure
//     detail (a quotaId holding "PerDay"); OpenRouter names its daily quota in
//     the message ("Rate limit exceeded: free-models-per-day");
//   - Groq refuses a reply that is not JSON in JSON mode with a 400 whose
//     error.code is "json_validate_failed" and whose error.failed_generation
//     holds the model's text, which is read as the reply all the same;
//   - Groq counts the prompt and the whole answer budget against a
//     tokens-per-minute limit before it runs a request: 413 "Request too
//     large … (TPM): Limit 8000, Requested 8257", or 429 "… Limit 8000, Used
//     6637, Requested 2331. Please try again in 7.275s." when the minute is
//     full; OpenRouter refuses a budget the key's credits cannot pay with 402
//     "… You requested up to 8192 tokens, but can only afford 2650.";
//   - a model the service does not serve is a 404 ("model_not_found", "…
//     does not exist", "… is not a valid model ID"), and a Gemini model
//     without a free tier a 429 whose quota "limit: 0";
//   - LM Studio writes its error as a string: {"error":"…"}.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::ai {

// What the service's response holds at the dialect's path.
struct ModelReply {
  // The reply; for Gemini the text parts that are not thoughts, joined in
  // order.
  std::string Text;
  // The service stopped at its token limit: a Gemini candidate with
  // finishReason "MAX_TOKENS", a chat-completions choice with finish_reason
  // "length", whatever text came before the cut (kept in Text).
  bool CutAtTokenLimit = false;
  std::string FinishReason;  // as the service gave it, when it did
  // The service refused the text as JSON and sent it inside its error
  // (Groq's json_validate_failed); it is the model's text all the same.
  bool RefusedAsJSON = false;
  // The member of the message the reply was read from when its content was
  // empty: "reasoning" or "reasoning_content" (thinking models behind local
  // servers), or "" for the content itself.
  std::string ReadFrom;
};

// A tokens-per-minute limit and what the refused request asked of it.
struct TokenLimit {
  int64_t Limit = 0;
  int64_t Requested = 0;
};

// What an error of a service says of itself ("failed to parse response JSON",
// "unexpected response format" and the like are not the service's errors).
struct ServiceAnswer {
  // The reply, or the error the exchange gives for this answer.
  utils::Result<ModelReply> Reply;
  // For an error of the service (a status other than 200, or an error in a
  // 200 body): the status it stands for, that is the HTTP status, or the
  // error's own numeric code in a 200 body; 0 for any other answer.
  long Status = 0;
  // The wait the body asks for before another attempt (Gemini's retryDelay).
  std::optional<std::chrono::milliseconds> RetryDelay;
  // A free daily quota is used up: no attempt today can succeed.
  bool DailyQuota = false;
  // The error's own message, for the caller to read which member of the
  // request a 400 refused.
  std::string Message;
  // A 413 or 429 over a tokens-per-minute limit.
  std::optional<TokenLimit> OverLimit;
  // The answer budget an OpenRouter 402 says the credits can pay for.
  std::optional<int64_t> Affordable;
  // A Gemini model whose free tier allows it nothing: no attempt can succeed.
  bool NoFreeTier = false;
};

// Why a daily quota ends the exchange: the phrase before the service's error.
inline constexpr std::string_view DailyQuotaText = "the free daily quota is used up";

// The phrase before the service's error when it has no such model ("the
// service has no model M; pick another with --model") or no free tier for it.
std::string NoSuchModelText(std::string_view model);
std::string NoFreeTierText(std::string_view model);

// Reads the response of status `status` and body `body` in the dialect of
// `config.Provider`. Texts from the service in the error are shown with the
// key masked and cut after 4 KiB (shown_text.h).
ServiceAnswer readServiceAnswer(const types::AIConfig& config, long status, std::string_view body);

// A wait as the services write one in their messages, Go's duration form:
// "7.275s", "1m2.5s", "644ms", "2h1m"; nullopt for any other text.
std::optional<std::chrono::milliseconds> parseMessageDuration(std::string_view text);

// A duration as Google's JSON writes one, seconds with up to nine decimals
// and an "s" ("47s", "36.429760048s"), rounded up to whole milliseconds;
// nullopt for any other text.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kelvora::ai

// The stand-in AI service: a small HTTP/1.1 server (plain or TLS) on loopback
// that speaks both dialects of the AI exchange, so tests never reach a real
// service. Each request is recorded (connection number, method, target,
// lower-cased headers, body) and answered by a handler, which may ask for a
// delay, any status, a gzip-compressed body, a connection closed early or half
// way through the body, an endless body, a body sent one byte at a time, a
// redirect, or no answer at all. Keep-alive is on: one connection serves
// requests until the client closes it or a reply asks for "Connection: close".
//
// The program `ai_stand_in` offers the same over a command line (with
// certificates made by MakeCerts below):
//
//   ai_stand_in serve --listen ADDR:PORT [--listen ...] [--tls-cert F --tls-key F]
//                     [--record FILE] [--ready-file F] --scenario NAME
//       Serves until killed (SIGINT/SIGTERM end it cleanly). ADDR is an IPv4
//       address, a bracketed IPv6 address or a host name; PORT 0 picks a free
//       port. Once every listener is open it writes the ready file: one line
//       "ADDR:PORT" per listener with the port actually bound, in the order
//       given (written whole, then renamed into place, so a reader that sees
//       the file sees all of it). With --record it appends one JSON object per
//       request to FILE, flushed at once:
//         {"conn":N,"method":"POST","path":"/openai/v1/chat/completions",
//          "headers":{"content-type":"application/json",...},"body":"..."}
//       (RecordLine below; ParseRecord reads such a file back). Scenarios are
//       those of ScenarioHandler below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace kelvora::testing {

struct RecordedRequest {
  int Conn = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::string Method;
  std::string Path;  // the request target as sent, query included
  std::map<std::string, std::string> Headers;  // lower-case names; repeats joined with ", "
  std::string Body;

  // The header's value, or "" when absent (`name` in lower case).
  std::string Header(const std::string& name) const;
  // The API key the request carries: from "Authorization: Bearer K",
  // "x-goog-api-key: K" or a "key=K" query parameter, in that order.
  std::string Key() const;
  // The prompt inside the body of either dialect, or "" when there is none.
  std::string Prompt() const;
  // Whether the request is the connection test (its prompt holds
  // "'status': 'OK'").
  bool IsConnectionTest() const;
  // Whether the request speaks generateContent (its path holds
  // ":generateContent").
  bool IsGenerateContent() const;
  // The model it names: the "model" member of a chat-completions body, or
  // the path segment before ":generateContent"; "" when there is none.
  std::string Model() const;
  // The host it was sent to, without a port.
  std::string Host() const;
};

// One request as a line of the record file, and the requests of a record
// file's text (lines that are not whole records are passed over).
std::string RecordLine(const RecordedRequest& request);
std::vector<RecordedRequest> ParseRecord(std::string_view text);

struct Reply {
  enum class Shape {
    Whole,               // status line, headers and the whole body
    Stall,               // nothing at all, the connection kept open until the service stops or the client leaves
    CloseBeforeHeaders,  // the connection closed without a byte
    CloseMidBody,        // headers with the full Content-Length, half the body, then closed
    StallMidBody,        // headers, half the body, then nothing more
    Endless,             // headers with "Transfer-Encoding: chunked", then body bytes until the client leaves
    Trickle,             // headers, then the body one byte per TrickleInterval
  };

  int Status = 200;
  std::string Body;
  // Extra response headers; a "Content-Type" here replaces the default
  // "application/json".
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Gzip = false;  // compress Body and send "Content-Encoding: gzip"
  std::chrono::milliseconds Delay{0};  // before anything is sent
  Shape Kind = Shape::Whole;
  std::chrono::milliseconds TrickleInterval{100};
  bool Close = false;  // "Connection: close", and the connection closed after the reply
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct StandInOptions {
  // "ADDR:PORT" each; the default is one listener on an ephemeral loopback port.
  std::vector<std::string> Listen = {"127.0.0.1:0"};
  // Both set: every listener speaks TLS with this certificate (chain) and key.
  std::string CertFile;
  std::string KeyFile;
  // When set, every request is appended to this file as one JSON line.
  std::string RecordFile;
};

class StandInService {
 public:
  static utils::Result<std::unique_ptr<StandInService>> Start(StandInOptions options, Handler handler);
  // Stops: listeners and every connection are closed, all threads joined.
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // The port bound by listener `i`.
  uint16_t Port(std::size_t i = 0) const;
  // "http://127.0.0.1:PORT" (https when TLS is on) followed by `path`, for
  // listener `i`; the host is the listener's address as given.
  std::string URL(std::string_view path, std::size_t i = 0) const;
  // "ADDR:PORT" of listener `i` with the bound port.
  std::string Address(std::size_t i = 0) const;

  std::vector<RecordedRequest> Requests() const;
  // Waits until `n` requests have been recorded; false after `timeout`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The number of connections accepted so far.
  int Connections() const;

 private:
  struct State;
  explicit StandInService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Replies in a dialect: chat-completions ({"choices":[{"message":{"content":
// TEXT}}]} and the usual members around it) or generateContent
// ({"candidates":[{"content":{"parts":[{"text":TEXT}]}}]}).
Reply ChatReply(std::string_view content);
Reply GenerateContentReply(std::string_view text);
// The reply in the dialect the request's path asks for.
Reply DialectReply(const RecordedRequest& request, std::string_view text);
// A status with a body as it is (Content-Type `contentType`).
Reply StatusReply(int status, std::string body, std::string contentType = "application/json");
// A redirect to `location` (absolute or relative) with an empty body.
Reply RedirectReply(int status, std::string location);

// The services' own answers, as their documentation and public reports show
// them.
//   A model that is gone or was never there (404): Groq's "model_not_found",
//   OpenRouter's "No endpoints found for MODEL.", Gemini's NOT_FOUND "models/M
//   is not found for API version v1beta, ...".
Reply GroqModelNotFound(std::string_view model);
Reply OpenRouterNoEndpoints(std::string_view model);
Reply GeminiModelNotFound(std::string_view model);
//   The answer the real service gives this request for a model it no longer
//   serves, when the request went to that service's host: Groq for any model
//   not among its current ones (llama-3.3-70b-versatile is retired),
//   OpenRouter for the retired "meta-llama/llama-3.1-8b-instruct:free", Gemini
//   for any model but its aliases and gemma-3-27b-it.
std::optional<Reply> RetiredModelReply(const RecordedRequest& request);
//   A rate limit (429): Groq's "rate_limit_exceeded" or Gemini's
//   RESOURCE_EXHAUSTED, in the request's dialect, with "Retry-After:
//   `retryAfter`" unless it is empty.
Reply RateLimited(const RecordedRequest& request, std::string retryAfter);
//   A busy model (503): Gemini's UNAVAILABLE "The model is overloaded. Please
//   try again later.", or the chat-completions form of the same.
Reply Overloaded(const RecordedRequest& request);
//   The answer of a model that spent its token budget thinking: a Gemini
//   candidate with finishReason MAX_TOKENS and a content without parts, or a
//   choice with null content, a "reasoning" member and finish_reason "length".
Reply CutAtTokenLimit(const RecordedRequest& request);
//   A chat-completions reply with a "reasoning" member beside the content.
Reply ReasoningChatReply(std::string_view content, std::string_view reasoning);
//   A reply cut at the token limit after some text: a Gemini candidate with
//   finishReason MAX_TOKENS whose one part holds `text`, or a choice with
//   finish_reason "length" whose content is `text` ("" included).
Reply CutWithText(const RecordedRequest& request, std::string_view text);
//   A Gemini reply in several parts, as its thinking models send one: a
//   thought summary first (marked "thought": true), then `texts` each in a
//   part of its own, the first carrying a thoughtSignature.
Reply GeminiSplitReply(const std::vector<std::string>& texts);
//   Gemini's 429 RESOURCE_EXHAUSTED for a per-minute quota of the free tier:
//   a QuotaFailure naming GenerateRequestsPerMinutePerProjectPerModel-FreeTier,
//   a Help link and a RetryInfo whose retryDelay is `retryDelay` ("47s").
Reply GeminiRateLimited(std::string_view model, std::string_view retryDelay);
//   The same for the daily quota (GenerateRequestsPerDayPerProjectPerModel-
//   FreeTier), with a retryDelay of "36s" all the same.
Reply GeminiDailyQuota(std::string_view model);
//   Gemini's 400 INVALID_ARGUMENT for a model that takes no thinking level:
//   "Thinking level is not supported for this model."
Reply GeminiThinkingRefused();
//   OpenRouter's daily limit of free models: "Rate limit exceeded:
//   free-models-per-day. ..." with code 429 and the rate-limit headers in its
//   metadata, as a 429 or (`inA200` true) inside a 200 body.
Reply OpenRouterDailyQuota(bool inA200);
//   OpenRouter's error inside a 200 body, after the request was taken:
//   {"error":{"code":CODE,"message":MESSAGE,"metadata":{...}}}.
Reply OpenRouterErrorIn200(int code, std::string_view message);
//   OpenRouter's non-streaming choice that ended with an error:
//   finish_reason "error" and an "error" member {"code":CODE,"message":...}.
Reply OpenRouterChoiceError(int code, std::string_view message);
//   Groq's 400 in JSON mode when the model's text is not JSON: code
//   "json_validate_failed", the text in "failed_generation".
Reply GroqJSONValidateFailed(std::string_view failedGeneration);
//   A 200 reply of `bytes` bytes in all whose "padding" member (ignored by any
//   reader of the reply) is arrays nested as deep as fits, or (`nested` false)
//   one array of empty objects.
Reply PaddedReply(const RecordedRequest& request, std::string_view text, std::size_t bytes, bool nested);

// Answers with the replies in order, one per request; once they are used up,
// every further request gets status 500 and the body "no reply left".
Handler QueueHandler(std::vector<Reply> replies);

// The scenarios of the program, by name (every request that names a model its
// service no longer serves gets that service's 404, see RetiredModelReply):
//   good         the connection test gets a reply containing "OK"; any other
//                request a configuration (nine settings without TLP_ENABLE, a
//                description, a rationale and two warnings) as JSON inside a
//                ```json fence
//   no-json      configuration reply is prose without braces
//   bad-json     configuration reply holds an object whose settings cannot be
//                decoded (a setting given as an object)
//   no-settings  configuration reply is {"description": "..."}
//   untrusted    configuration reply holds settings TLP would not take
//                (UntrustedConfigurationText)
//   release-findings  configuration reply holds settings TLP's releases read
//                differently (ReleaseFindingsConfigurationText)
//   machine-values  configuration reply holds values only some machines
//                offer (MachineValuesConfigurationText)
//   tlp-judgement  configuration reply holds values as a model writes them
//                that TLP reads otherwise than meant (TLPJudgementConfigurationText)
//   echo-key-in-settings  configuration reply quotes the request's key in
//                its description and in a value that validation refuses
//   unauthorized every request gets 401 with a body that echoes the key sent
//   echo-key-escaped  every request gets 401 with a body that quotes the key
//                with JSON escapes ("\u002d" for "-", "\/" for "/")
//   stall-config the connection test is answered; other requests never are
//   stall        nothing is answered
//   slow         as "good", each answer after 1.5 s
//   tryout       the try-out's service: each answer after 1.5 s, so that the
//                program's waiting line shows; the configuration is
//                TryOutConfigurationText of the request's prompt; Groq's
//                requests admitted as its free plan counts tokens a minute
//                (tpm-8000)
//   rate-limited as "good", but the first configuration request gets 429 with
//                "Retry-After: 1" and the second 503 without one
//   rate-limited-long  every configuration request gets 429 with
//                "Retry-After: 3600"
//   cut-reply    the configuration reply is cut at the token limit while the
//                model thinks (CutAtTokenLimit)
//   reasoning    as "good", the replies carrying a "reasoning" member
//   x-values     as "good", with a configuration whose texts hold many "x"
//   typed-values as "good", with settings given as JSON numbers, booleans and
//                null (TypedValuesConfigurationText)
//   error-in-200 as "good", but the first configuration request gets an error
//                inside a 200 body (code 502) and the second a choice that
//                ended with an error (code 503)
//   daily-quota  every configuration request is refused for the day:
//                Gemini's 429 with a daily QuotaFailure, or OpenRouter's
//                free-models-per-day error inside a 200 body
//   json-validate-failed  the configuration request gets Groq's 400
//                json_validate_failed whose failed_generation is the "good"
//                configuration text
//   cut-partial  the configuration reply is cut at the token limit after
//                some text: MAX_TOKENS with half the "good" text (Gemini),
//                "length" with the content "" (chat-completions)
//   split-parts  as "good", a Gemini configuration reply in three parts: a
//                thought, then the "good" text split in two
//   retry-delay  as "good", but the first configuration request gets a 429
//                that asks for a wait of 2 s: in Gemini's RetryInfo, or in
//                Retry-After for chat-completions
//   thinking-refused  as "good", but a Gemini request whose body holds a
//                thinkingConfig gets GeminiThinkingRefused
//   slow-503-MS  every request gets 503 (Overloaded) after MS milliseconds
//   slow-503-config-MS  as "slow-503-MS" for every request but the
//                connection test, which is answered "OK"
//   nested-body  as "good", the configuration reply padded to 8 MiB with arrays
//                nested about four million levels deep
//   empty-objects  as "nested-body", padded with about 2.8 million empty
//                objects
//   flood        as "good", the configuration reply 100 settings of 1,000
//                letters each (about 100 KB together)
//   long-keys    as "good", the configuration reply 125 settings whose names
//                are 60,000 letters long
//   near-keys    as "good", the configuration reply 500 settings (the most a
//                configuration may have): the two governors and 498 whose
//                names are each a letter or two away from a TLP name, so that
//                each is looked up for the name it may have meant
// and the ways a broken or hostile service answers (the connection test is
// answered "OK" unless a scenario says otherwise):
//   drop-mid-body       the "good" reply's headers and half its body, then the
//                       connection is closed
//   corrupt-gzip        status 200, "Content-Encoding: gzip" and a body that is
//                       not gzip
//   endless-body        a chunked body that never ends
//   redirect-loop       every request, the connection test included, is sent on
//                       with 307 to /hop/1, /hop/2, ... without end
//   redirect-elsewhere  a request to any host but llm.internal.test:8443 is sent
//                       there with 307 (same path); that host answers as "good"
//   relative-redirect   a request whose path does not end in "/moved" is sent
//                       with 307 to the relative "moved" (the last segment of
//                       its path replaced) and a body of 6 KiB; "moved"
//                       answers as "good" in the chat-completions dialect
//   downgrade           every request is sent with 307 to the same host and
//                       path over plain http on port 8080
// and, as the services admit requests (admission.h):
//   tpm-LIMIT           as "good", each request admitted as Groq's free plan
//                       counts tokens per minute, with LIMIT a minute (8000 for
//                       its gpt-oss models)
//   credits-N           as "good", each budget above N tokens refused as
//                       OpenRouter refuses what the key's credits cannot pay
// and the local model servers, on /v1/chat/completions alone and wanting no
// key:
//   lm-studio           LM Studio: a request with response_format gets its 400;
//                       otherwise as "good"
//   ollama              Ollama with a thinking model: the configuration's JSON
//                       in "reasoning", its content empty
//   llama-server        llama-server: the connection test's answer in
//                       "reasoning_content", the content empty; the
//                       configuration's content opening with a <think> block
//                       whose thoughts hold braces
//   local-slow-MS       as "good", the configuration answered after MS ms
//   tryout-local        the try-out's local server: as "tryout" with a <think>
//                       block, the configuration after 4 s
// and, to measure the reading of large replies:
//   padded-BYTES        as "good", with the configuration reply padded to BYTES
//                       bytes by a member that is ignored (PaddedConfigurationText)
// Replies follow the dialect of each request. nullopt for an unknown name.
std::optional<Handler> ScenarioHandler(std::string_view name);
std::vector<std::string> ScenarioNames();

// The configuration reply of "good" (the fenced JSON text).
std::string GoodConfigurationText();
// The same with an ignored "notes" member that makes it `bytes` long (as it
// is when already longer; unchanged for 0).
std::string PaddedConfigurationText(std::size_t bytes);
// The configuration reply of "x-values".
std::string XValuesConfigurationText();
// The configuration reply of "typed-values": TLP_ENABLE 1, USB_AUTOSUSPEND
// true, WIFI_PWR_ON_BAT false, DISK_IDLE_SECS_ON_BAT 2.0,
// MAX_LOST_WORK_SECS_ON_BAT 60, the governors "performance" and "powersave",
// and RUNTIME_PM_ON_AC null.
std::string TypedValuesConfigurationText();
// A configuration reply with an unknown name, a lower-case name, a value
// TLP's reader skips and a governor the validation refuses, beside two
// settings that are fine.
std::string UntrustedConfigurationText();
// Settings that TLP's releases read differently: a value its reader skips, a
// setting 1.6 brought and one it removed, a pair of charge thresholds TLP refuses, an old name it
// renames, and Wi-Fi's early syntax ("release-findings").
std::string ReleaseFindingsConfigurationText();
// A governor, a preference, a profile, an ASPM policy, charge thresholds and
// a disk APM level, which only some machines take ("machine-values").
std::string MachineValuesConfigurationText();
// A threshold pair with one half out of range, USB IDs in upper case and a
// word that is none, an operation mode intel_pstate does not offer, and a
// value in a stray pair of quotes ("tlp-judgement").
std::string TLPJudgementConfigurationText();

// Writes DIR/ca.pem (a new self-signed test CA), DIR/server.pem (a server
// certificate signed by that CA whose subject alternative names are `names`:
// IP addresses where they parse as one, DNS names otherwise) and
// DIR/server.key (its private key, mode 0600). DIR must exist.
utils::Status MakeCerts(const std::string& dir, const std::vector<std::string>& names);

}  // namespace kelvora::testing

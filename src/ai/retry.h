// When the exchange asks the service again, decided from the answer alone and
// the clock, so that the decision is the same whoever reads the time:
//   - a 400 about the thinking settings (Gemini moves its model aliases to
//     models that take other levels, or none) is sent once more at once
//     without them;
//   - 429, 500, 502, 503 and 504 (the HTTP status, or the code of an error
//     in a 200 body) are asked again at most twice, after the wait the answer
//     asks for (Retry-After, or a retryDelay in its body) or 1 s and then 2 s;
//   - a used-up daily quota is never asked again: nothing changes before the
//     next day;
//   - no attempt starts whose wait would not end before the exchange's
//     deadline: one deadline covers the whole exchange, waits included.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvora::ai {

struct RetryPolicy {
  int MaxRetries = 2;
  // The wait before the first retry when the answer names none; doubled for
  // each further one.
  std::chrono::milliseconds FirstWait{1000};
};

// What the decision reads of an answer of the service that was no reply.
struct Refusal {
  long Status = 0;  // the HTTP status, or the code of an error in a 200 body
  std::string RetryAfter;  // the response's Retry-After header, as written
  std::optional<std::chrono::milliseconds> RetryDelay;  // the wait the body asks for
  bool DailyQuota = false;
  bool ThinkingRefused = false;
};

// Where the exchange stands when the answer came.
struct ExchangeState {
  int Retries = 0;  // retries already made for a status
  bool ThinkingDropped = false;  // the request no longer holds its thinking settings
  std::chrono::steady_clock::time_point Now;
  std::chrono::steady_clock::time_point Deadline;
  std::chrono::system_clock::time_point WallNow;  // for a Retry-After given as a date
};

struct NextAttempt {
  std::chrono::milliseconds Wait{0};
  bool WithoutThinking = false;  // the same request without its thinking settings
};

// The next attempt, or nullopt when the answer stands.
std::optional<NextAttempt> nextAttempt(const RetryPolicy& policy, const Refusal& refusal, const ExchangeState& state);

}  // namespace kelvora::ai

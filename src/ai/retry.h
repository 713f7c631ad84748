// When the exchange asks the service again, decided from the answer alone and
// the clock, so that the decision is the same whoever reads the time:
//   - a 400 that names a member the request added (a thinking level, JSON
//     mode, a reasoning effort) is sent once more at once without it;
//   - a budget refused (over a tokens-per-minute limit, or more than the
//     credits can pay) is sent once more at once with the budget that fits,
//     when that leaves the answer at least SmallestBudget tokens;
//   - 429, 500, 502, 503 and 504 (the HTTP status, or the code of an error
//     in a 200 body) are asked again at most twice, after the wait the answer
//     asks for (Retry-After, a retryDelay in its body, or "Please try again
//     in 7.5s" in its message) or 1 s and then 2 s; a request larger than the
//     limit itself is not asked again by waiting;
//   - a used-up daily quota, or a model without a free tier, is never asked
//     again: nothing changes before the next day;
//   - no attempt starts whose wait would not end before the exchange's
//     deadline: one deadline covers the whole exchange, waits included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ai/request_body.h"
#include "ai/service_answer.h"

namespace kelvora::ai {

// The smallest budget an answer is asked with: below it, a configuration
// with its reasons does not fit.
inline constexpr int64_t SmallestBudget = 1024;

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
  bool NoFreeTier = false;
  // The member of the request a 400 named.
  std::optional<OptionalField> RefusedField;
  std::optional<TokenLimit> OverLimit;
  std::optional<int64_t> Affordable;
};

// Where the exchange stands when the answer came.
struct ExchangeState {
  int Retries = 0;  // retries already made for a status
  int64_t Budget = 0;  // the answer budget of the refused request
  bool BudgetLowered = false;  // the budget was lowered once already
  std::chrono::steady_clock::time_point Now;
  std::chrono::steady_clock::time_point Deadline;
  std::chrono::system_clock::time_point WallNow;  // for a Retry-After given as a date
};

struct NextAttempt {
  std::chrono::milliseconds Wait{0};
  std::optional<OptionalField> Without;  // the same request without this member
  std::optional<int64_t> Budget;         // the same request with this budget
};

// The next attempt, or nullopt when the answer stands.
std::optional<NextAttempt> nextAttempt(const RetryPolicy& policy, const Refusal& refusal, const ExchangeState& state);

// The budget that fits the limit the refusal names, when one is asked once
// more; nullopt otherwise.
std::optional<int64_t> fittingBudget(const Refusal& refusal, int64_t budget);

// When a refused budget stands: which limit was met and what to do, for the
// phrase before the service's error; "" for any other refusal.
std::string budgetAdvice(const Refusal& refusal, int64_t budget);

}  // namespace kelvora::ai

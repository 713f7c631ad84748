#include "ai/retry.h"

#include "ai/http_client.h"

namespace kelvora::ai {

std::optional<NextAttempt> nextAttempt(const RetryPolicy& policy, const Refusal& refusal, const ExchangeState& state) {
  if (state.Now >= state.Deadline) return std::nullopt;
  if (refusal.ThinkingRefused && !state.ThinkingDropped) return NextAttempt{std::chrono::milliseconds(0), true};
  if (refusal.DailyQuota || !retryableStatus(refusal.Status) || state.Retries >= policy.MaxRetries) return std::nullopt;

  std::chrono::milliseconds wait = policy.FirstWait * (1 << state.Retries);
  if (auto asked = parseRetryAfter(refusal.RetryAfter, state.WallNow)) {
    wait = *asked;
  } else if (refusal.RetryDelay) {
    wait = *refusal.RetryDelay;
  }
  // The wait must end before the deadline, with time left for the attempt.
  if (wait >= state.Deadline - state.Now) return std::nullopt;
  return NextAttempt{wait, false};
}

}  // namespace kelvora::ai

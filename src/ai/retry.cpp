#include "ai/retry.h"

#include "transport/http_client.h"

namespace kelvora::ai {

std::optional<int64_t> fittingBudget(const Refusal& refusal, int64_t budget) {
  std::optional<int64_t> fits;
  if (refusal.OverLimit && refusal.OverLimit->Requested > refusal.OverLimit->Limit) {
    fits = budget - (refusal.OverLimit->Requested - refusal.OverLimit->Limit);
  } else if (refusal.Affordable && *refusal.Affordable < budget) {
    fits = refusal.Affordable;
  }
  if (!fits || *fits < SmallestBudget) return std::nullopt;
  return fits;
}

std::optional<NextAttempt> nextAttempt(const RetryPolicy& policy, const Refusal& refusal, const ExchangeState& state) {
  if (state.Now >= state.Deadline) return std::nullopt;
  if (refusal.RefusedField) return NextAttempt{std::chrono::milliseconds(0), refusal.RefusedField, std::nullopt};
  if (!state.BudgetLowered) {
    if (auto budget = fittingBudget(refusal, state.Budget))
      return NextAttempt{std::chrono::milliseconds(0), std::nullopt, budget};
  }
  // Waiting does not make a request fit a limit smaller than itself.
  if (refusal.OverLimit && refusal.OverLimit->Requested > refusal.OverLimit->Limit) return std::nullopt;
  if (refusal.DailyQuota || refusal.NoFreeTier || !transport::retryableStatus(refusal.Status) ||
      state.Retries >= policy.MaxRetries)
    return std::nullopt;

  std::chrono::milliseconds wait = policy.FirstWait * (1 << state.Retries);
  if (auto asked = transport::parseRetryAfter(refusal.RetryAfter, state.WallNow)) {
    wait = *asked;
  } else if (refusal.RetryDelay) {
    wait = *refusal.RetryDelay;
  }
  // The wait must end before the deadline, with time left for the attempt.
  if (wait >= state.Deadline - state.Now) return std::nullopt;
  return NextAttempt{wait, std::nullopt, std::nullopt};
}

std::string budgetAdvice(const Refusal& refusal, int64_t budget) {
  const std::string asked = std::to_string(budget);
  if (refusal.OverLimit && refusal.OverLimit->Requested > refusal.OverLimit->Limit) {
    return "the request is over the model's limit of " + std::to_string(refusal.OverLimit->Limit) +
           " tokens a minute (it asked for " + std::to_string(refusal.OverLimit->Requested) +
           ", the prompt and an answer budget of " + asked +
           "); give a smaller budget with --max-tokens, or pick another model with --model or another service";
  }
  if (refusal.Affordable && *refusal.Affordable < budget) {
    return "the key's credits pay for an answer of " + std::to_string(*refusal.Affordable) +
           " tokens, not the budget of " + asked +
           "; add credits, give a smaller budget with --max-tokens, or pick a free model with --model";
  }
  return "";
}

}  // namespace kelvora::ai

#include "api/exchange_budget.h"

#include <algorithm>

namespace tav {

namespace {

thread_local const ExchangeBudget* innermost_budget = nullptr;

}  // namespace

ExchangeBudgetScope::ExchangeBudgetScope(const ExchangeBudget& budget) : outer_(innermost_budget) {
  innermost_budget = &budget;
}

ExchangeBudgetScope::~ExchangeBudgetScope() { innermost_budget = outer_; }

std::optional<int64_t> RemainingBudgetMs() {
  if (innermost_budget == nullptr) return std::nullopt;
  return innermost_budget->RemainingMs();
}

int64_t OwnExchangeTimeoutMs(const RetryPolicy& fallback) {
  const uint64_t longest = static_cast<uint64_t>(INT64_MAX);
  const int64_t remaining_ms = innermost_budget != nullptr
                                   ? innermost_budget->RemainingMs()
                                   : static_cast<int64_t>(std::min(fallback.time_budget_ms, longest));
  // The floor comes before the cap, so a shorter setting wins: 200 ms left becomes 1000, and a
  // setting of 500 then makes it 500.
  int64_t timeout_ms = std::max(remaining_ms, kShortestExchangeMs);
  const uint64_t setting_ms = Settings().timeout_ms;
  if (setting_ms > 0) timeout_ms = std::min(timeout_ms, static_cast<int64_t>(std::min(setting_ms, longest)));
  return timeout_ms;
}

TavRequest WithinBudget(TavRequest request, const RetryPolicy& fallback) {
  if (request.timeout_ms <= 0) request.timeout_ms = OwnExchangeTimeoutMs(fallback);
  return request;
}

}  // namespace tav

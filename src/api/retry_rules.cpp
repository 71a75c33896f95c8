#include "api/retry_rules.h"

#include <algorithm>

namespace tav {

RetryRule RuleFor(const TavErrorException& e) {
  // The link to the service failed, or its location speaks another protocol: both change
  // when the service restarts.
  if (e.code == TAV_ERROR_CONNECTION || e.code == TAV_ERROR_UNSUPPORTED_PROTOCOL) return RetryRule::kRetry;
  const int status = e.http_status;
  // Too many requests, from whichever server: it asks to be tried again later.
  if (status == 429) return RetryRule::kRetry;
  // Not implemented and version not supported never get better on their own.
  if (status == 501 || status == 505) return RetryRule::kAskCaller;
  // The service itself is failing or busy and is expected back; another server's 5xx is
  // the caller's to judge.
  if (status >= 500 && status <= 599 && IsServiceDomain(e.domain)) return RetryRule::kRetry;
  return RetryRule::kAskCaller;
}

bool Reconnects(const TavErrorException& e) { return e.code == TAV_ERROR_CONNECTION && !e.budget_spent; }

bool RefreshesToken(const TavErrorException& e, RefreshOn refresh_on) {
  if (e.http_status != 401) return false;
  return refresh_on == RefreshOn::kAny401 || IsServiceDomain(e.domain);
}

std::optional<int64_t> WaitBudgetMs(int64_t elapsed_ms, uint64_t budget_ms, bool first_server_suggestion) {
  const int64_t budget = static_cast<int64_t>(std::min<uint64_t>(budget_ms, INT64_MAX));
  if (elapsed_ms >= budget && !first_server_suggestion) return std::nullopt;
  return std::max<int64_t>(budget - elapsed_ms, 0);
}

}  // namespace tav

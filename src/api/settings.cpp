#include "api/settings.h"

namespace tav {

RetryPolicy RetryPolicy::Make(unsigned time_budget_ms, tav_retry_callback_t callback, void* user_data) {
  RetryPolicy policy;
  policy.time_budget_ms = time_budget_ms;
  // Without a callback decide stays empty, and calling an empty std::function throws, so users of
  // a policy must test it first.
  if (callback != nullptr) policy.decide = callback;
  policy.user_data = user_data;
  return policy;
}

LibrarySettings& Settings() {
  static LibrarySettings settings;
  return settings;
}

}  // namespace tav

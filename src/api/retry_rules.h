// What every retry decision of the library rests on: given a failure, whether a loop tries
// again on its own or asks the caller, whether the client reconnects or fetches a fresh
// token, and whether the budget leaves room to wait or the loop stops. Which policy's budget and
// callback apply is Client::SelectRetryPolicy's.
#pragma once

#include <cstdint>
#include <optional>

#include "api/error.h"

namespace tav {

// What a retry loop does with a failed attempt.
enum class RetryRule {
  kRetry,      // waits and tries again without asking the caller
  kAskCaller,  // the retry callback of the policy decides; without one the failure is final
};

// The rule for a failure.
RetryRule RuleFor(const TavErrorException& e);

// True when the service-backed client renews its connection before the loop's next attempt:
// a failed link, not a budget that ended while the request waited its turn.
bool Reconnects(const TavErrorException& e);

// Which 401 says that the client's own token is no longer accepted.
enum class RefreshOn { kServiceDomain401, kAny401 };

// True when, once the loop has stopped at this failure, the client fetches one fresh token
// and makes one more attempt.
bool RefreshesToken(const TavErrorException& e, RefreshOn refresh_on);

// How long a loop that has run elapsed_ms of its budget may still wait before the next
// attempt; nullopt when it stops. The first delay the server suggests is honoured even
// beyond the budget.
std::optional<int64_t> WaitBudgetMs(int64_t elapsed_ms, uint64_t budget_ms, bool first_server_suggestion);

}  // namespace tav

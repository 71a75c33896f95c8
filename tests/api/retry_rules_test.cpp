#include "api/retry_rules.h"

#include <gtest/gtest.h>

#include <string>

using namespace tav;

namespace {

TavErrorException Failure(int code, int status, const std::string& domain) {
  TavErrorException e(code, "");
  e.http_status = status;
  e.domain = domain;
  return e;
}

// One row per kind of failure: what the retry loop does with it, whether the service-backed
// client reconnects first, and whether each client fetches a fresh token once its loop has
// stopped there.
TEST(RetryRules, EveryFailureHasOneRuleAndOneRefreshPerClient) {
  constexpr RetryRule kRetry = RetryRule::kRetry;
  constexpr RetryRule kAsk = RetryRule::kAskCaller;
  struct {
    const char* name;
    TavErrorException failure;
    RetryRule rule;
    bool reconnects;
    bool refresh_service_domain;  // the service-backed client
    bool refresh_any;             // the serverless client
  } cases[] = {
      {"connection error", Failure(TAV_ERROR_CONNECTION, 0, ""), kRetry, true, false, false},
      {"unsupported protocol", Failure(TAV_ERROR_UNSUPPORTED_PROTOCOL, 0, ""), kRetry, false, false, false},
      {"429 of anyone", Failure(TAV_ERROR_CLIENT_REQUEST, 429, "ELSEWHERE"), kRetry, false, false, false},
      {"429 without domain", Failure(TAV_ERROR_CLIENT_REQUEST, 429, ""), kRetry, false, false, false},
      {"500 of the service", Failure(TAV_ERROR_SERVER, 500, "AGENT_CORE"), kRetry, false, false, false},
      {"502 of access", Failure(TAV_ERROR_SERVER, 502, "ACCESS"), kRetry, false, false, false},
      {"503 of another server", Failure(TAV_ERROR_SERVER, 503, "ELSEWHERE"), kAsk, false, false, false},
      {"503 without domain", Failure(TAV_ERROR_SERVER, 503, ""), kAsk, false, false, false},
      {"501 of the service", Failure(TAV_ERROR_SERVER, 501, "AGENT_CORE"), kAsk, false, false, false},
      {"505 of access", Failure(TAV_ERROR_SERVER, 505, "ACCESS"), kAsk, false, false, false},
      {"404 of the service", Failure(TAV_ERROR_CLIENT_REQUEST, 404, "AGENT_CORE"), kAsk, false, false, false},
      {"401 of the service", Failure(TAV_ERROR_CREDENTIALS, 401, "AGENT_CORE"), kAsk, false, true, true},
      {"401 of access", Failure(TAV_ERROR_CREDENTIALS, 401, "ACCESS"), kAsk, false, true, true},
      {"401 of another server", Failure(TAV_ERROR_CREDENTIALS, 401, "ELSEWHERE"), kAsk, false, false, true},
      {"403 of the service", Failure(TAV_ERROR_CREDENTIALS, 403, "AGENT_CORE"), kAsk, false, false, false},
      {"internal error", Failure(TAV_ERROR_INTERNAL, 0, "AGENT_CORE"), kAsk, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleFor(c.failure), c.rule) << c.name;
    EXPECT_EQ(Reconnects(c.failure), c.reconnects) << c.name;
    EXPECT_EQ(RefreshesToken(c.failure, RefreshOn::kServiceDomain401), c.refresh_service_domain) << c.name;
    EXPECT_EQ(RefreshesToken(c.failure, RefreshOn::kAny401), c.refresh_any) << c.name;
  }
}

TEST(RetryRules, TheBudgetSaysWaitOrStop) {
  struct {
    int64_t elapsed_ms;
    uint64_t budget_ms;
    bool first_suggestion;
    std::optional<int64_t> wait_ms;
  } cases[] = {
      {0, 1000, false, 1000},
      {999, 1000, false, 1},
      {1000, 1000, false, std::nullopt},
      {5000, 1000, false, std::nullopt},
      // The server's first suggestion is waited for even once the budget is spent.
      {1000, 1000, true, 0},
      {5000, 1000, true, 0},
      {200, 1000, true, 800},
      {0, UINT64_MAX, false, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitBudgetMs(c.elapsed_ms, c.budget_ms, c.first_suggestion), c.wait_ms)
        << c.elapsed_ms << " of " << c.budget_ms << (c.first_suggestion ? " after a suggestion" : "");
  }
}

}  // namespace

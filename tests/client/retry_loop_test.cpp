#include "client/retry_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_connection.h"
#include "support/tav_test.h"

namespace {

using Clock = std::chrono::steady_clock;

TavErrorException ServiceError(int status, const std::string& domain, int64_t retry_after_ms = 0) {
  HttpReply reply = tav_test::MakeReply(status, "{\"domain\":\"" + domain + "\"}", true);
  reply.retry_after_ms = retry_after_ms;
  return TavErrorException(reply);
}

RetryPolicy Budget(uint64_t ms) {
  RetryPolicy policy;
  policy.time_budget_ms = ms;
  return policy;
}

int64_t MillisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Runs the loop over an operation that throws `failure` on its first `failures` attempts and
// records when each attempt began.
struct LoopRun {
  std::vector<Clock::time_point> attempts;
  AbortRegistry registry;

  void Loop(const RetryPolicy& policy, const std::function<void(int)>& fail, int failures) {
    RetryLoop(
        [&] {
          attempts.push_back(Clock::now());
          int attempt = static_cast<int>(attempts.size()) - 1;
          if (attempt < failures) fail(attempt);
        },
        &policy, registry);
  }
};

TEST(RetryLoopTest, BackoffDoublesUpToItsMaximumAndIsCutToTheBudget) {
  struct Case {
    int64_t budget_ms;
    int64_t max_backoff_ms;
    std::vector<int64_t> delays;
  } cases[] = {
      {1000000, 32000, {500, 1000, 2000, 4000, 8000, 16000, 32000, 32000}},
      {15000, 15000, {500, 1000, 2000, 4000, 7500}},
      {300, 500, {300}},
  };
  for (const Case& c : cases) {
    RetryWait wait;
    wait.max_backoff_ms = c.max_backoff_ms;
    std::vector<int64_t> delays;
    int64_t elapsed = 0;
    while (elapsed < c.budget_ms && delays.size() < 8) {
      delays.push_back(NextDelay(wait, 0, c.budget_ms - elapsed));
      elapsed += delays.back();
    }
    EXPECT_EQ(delays, c.delays) << "budget " << c.budget_ms;
  }
}

TEST(RetryLoopTest, OnlyTheFirstServerDelayIsHonouredInFull) {
  RetryWait wait;
  EXPECT_EQ(NextDelay(wait, 60000, 15000), 60000);
  EXPECT_EQ(NextDelay(wait, 60000, 200), 200);
  // Suggestions do not advance the back-off.
  EXPECT_EQ(NextDelay(wait, 0, 100000), 500);

  RetryWait after_backoff;
  NextDelay(after_backoff, 0, 100000);
  EXPECT_EQ(NextDelay(after_backoff, 60000, 300), 300);
}

TEST(RetryLoopTest, RetriesOnItsOwnOnlyConnectionTransportAndTransientFailures) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool retried;
  } cases[] = {
      {"connection error", [] { throw TavErrorException(TAV_ERROR_CONNECTION, "down"); }, true},
      {"unsupported protocol", [] { throw TavErrorException(TAV_ERROR_UNSUPPORTED_PROTOCOL, "x"); }, true},
      {"503 of the service", [] { throw ServiceError(503, "AGENT_CORE"); }, true},
      {"502 of access", [] { throw ServiceError(502, "ACCESS"); }, true},
      {"429 of anyone", [] { throw ServiceError(429, "ELSEWHERE"); }, true},
      {"503 of another server", [] { throw ServiceError(503, "ELSEWHERE"); }, false},
      {"501", [] { throw ServiceError(501, "AGENT_CORE"); }, false},
      {"505", [] { throw ServiceError(505, "AGENT_CORE"); }, false},
      {"404", [] { throw ServiceError(404, "AGENT_CORE"); }, false},
      {"internal error", [] { throw TavErrorException(TAV_ERROR_INTERNAL, "x"); }, false},
  };
  for (const Case& c : cases) {
    LoopRun run;
    const RetryPolicy policy = Budget(100);
    if (c.retried) {
      EXPECT_NO_THROW(run.Loop(
          policy, [&](int) { c.fail(); }, 1))
          << c.name;
      EXPECT_EQ(run.attempts.size(), 2u) << c.name;
    } else {
      EXPECT_THROW(run.Loop(
                       policy, [&](int) { c.fail(); }, 1),
                   TavErrorException)
          << c.name;
      EXPECT_EQ(run.attempts.size(), 1u) << c.name;
    }
    EXPECT_TRUE(run.registry.waits.empty()) << c.name;
  }
}

TEST(RetryLoopTest, OtherExceptionsLeaveAtOnceWithoutAskingTheCaller) {
  int asked = 0;
  RetryPolicy policy = Budget(1000);
  policy.decide = [&](const tav_error_t*, uint32_t, void*) -> unsigned char { return ++asked, 1; };
  LoopRun run;
  EXPECT_THROW(run.Loop(
                   policy, [](int) { throw std::runtime_error("boom"); }, 1),
               std::runtime_error);
  EXPECT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(asked, 0);
}

TEST(RetryLoopTest, SpentBudgetRethrowsTheLastFailure) {
  tav_test::LogCapture log(1);
  LoopRun run;
  try {
    run.Loop(
        Budget(250),
        [](int attempt) { throw TavErrorException(TAV_ERROR_CONNECTION, "attempt " + std::to_string(attempt)); }, 100);
    FAIL() << "no failure";
  } catch (const TavErrorException& e) {
    EXPECT_EQ(e.code, TAV_ERROR_CONNECTION);
    EXPECT_EQ(e.description, "attempt 1");
  }
  ASSERT_EQ(run.attempts.size(), 2u);
  EXPECT_GE(MillisBetween(run.attempts[0], run.attempts[1]), 250);
  EXPECT_LT(MillisBetween(run.attempts[0], run.attempts[1]), 10000);
  ASSERT_EQ(log.Count("level=warn; message=retrying operation after "), 1u);
  EXPECT_NE(log.Matching("retrying operation after ")[0].find(" ms, reason \n\tError Code: 3"), std::string::npos);
}

TEST(RetryLoopTest, ServerSuggestedDelayIsWaitedOnceEvenBeyondTheBudget) {
  struct Case {
    uint64_t budget_ms;
    int64_t retry_after_ms;
    size_t attempts;
  } cases[] = {
      {0, 0, 1},
      {0, 200, 2},
      {50, 300, 2},
  };
  for (const Case& c : cases) {
    LoopRun run;
    EXPECT_THROW(run.Loop(
                     Budget(c.budget_ms), [&](int) { throw ServiceError(429, "", c.retry_after_ms); }, 100),
                 TavErrorException);
    ASSERT_EQ(run.attempts.size(), c.attempts) << "budget " << c.budget_ms;
    if (c.attempts == 2) {
      const int64_t gap = MillisBetween(run.attempts[0], run.attempts[1]);
      EXPECT_GE(gap, c.retry_after_ms) << "budget " << c.budget_ms;
      EXPECT_LT(gap, 10000);
    }
  }
}

struct DecideLog {
  std::vector<int> codes;
  std::vector<int> statuses;
  std::vector<uint32_t> elapsed;
  void* user_data = nullptr;
};

unsigned char DecideOnce(const tav_error_t* error, unsigned int elapsed_ms, void* user_data) {
  auto* seen = static_cast<DecideLog*>(user_data);
  seen->codes.push_back(error->code);
  seen->statuses.push_back(error->http_status);
  seen->elapsed.push_back(elapsed_ms);
  seen->user_data = user_data;
  return seen->codes.size() == 1 ? 1 : 0;
}

TEST(RetryLoopTest, CallerDecidesAboutOtherFailuresWithTheRecordAndElapsedTime) {
  DecideLog seen;
  const RetryPolicy policy = RetryPolicy::Make(100, &DecideOnce, &seen);
  LoopRun run;
  try {
    run.Loop(
        policy, [](int) { throw ServiceError(404, "AGENT_CORE"); }, 100);
    FAIL() << "no failure";
  } catch (const TavErrorException& e) {
    EXPECT_EQ(e.http_status, 404);
  }
  EXPECT_EQ(run.attempts.size(), 2u);
  EXPECT_EQ(seen.codes, (std::vector<int>{TAV_ERROR_CLIENT_REQUEST, TAV_ERROR_CLIENT_REQUEST}));
  EXPECT_EQ(seen.statuses, (std::vector<int>{404, 404}));
  ASSERT_EQ(seen.elapsed.size(), 2u);
  EXPECT_LT(seen.elapsed[0], 5000u);
  EXPECT_GE(seen.elapsed[1], 100u);  // the wait before the second attempt used the budget
  EXPECT_EQ(seen.user_data, &seen);
}

TEST(RetryLoopTest, AbortEndsAWaitAndLeavesLaterLoopsAlone) {
  LoopRun run;
  std::promise<void> first_attempt;
  auto waiting = std::async(std::launch::async, [&] {
    RetryPolicy policy = Budget(60000);
    int attempt = 0;
    try {
      RetryLoop(
          [&] {
            if (attempt++ == 0) first_attempt.set_value();
            throw TavErrorException(TAV_ERROR_CONNECTION, "down");
          },
          &policy, run.registry);
    } catch (const TavErrorException& e) {
      return e;
    }
    return TavErrorException(TAV_OK, "no failure");
  });
  first_attempt.get_future().wait();
  const Clock::time_point aborted_at = Clock::now();
  AbortWaits(run.registry);
  const TavErrorException result = waiting.get();
  EXPECT_EQ(result.code, TAV_ERROR_ABORTED);
  EXPECT_EQ(result.description, "the request is aborted by client");
  EXPECT_LT(MillisBetween(aborted_at, Clock::now()), 10000);
  EXPECT_TRUE(run.registry.waits.empty());

  // An abort while nothing waits changes nothing for the loops that follow.
  AbortWaits(run.registry);
  EXPECT_NO_THROW(run.Loop(
      Budget(50), [](int) { throw TavErrorException(TAV_ERROR_CONNECTION, "x"); }, 1));
  EXPECT_EQ(run.attempts.size(), 2u);
}

}  // namespace

/*
 * Exercises the client's retry loop: how long it waits, which failures it repeats, when it gives
 * up and how an abort ends it. Operations that throw or return prepared failures run under a
 * RetryPolicy, and the tests compare the waits the clock recorded, the start of each attempt and
 * the failure that comes out. Most tests use a fake clock, so waits of minutes cost no real time,
 * while two run on the steady clock to prove real sleeping and waking. Loops and aborts meet in an
 * AbortRegistry, which must hold no waits once a loop has ended.
 */
#include "client/retry_loop.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "support/failure_of.h"
#include "support/fake_connection.h"
#include "support/fake_retry_clock.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using Clock = std::chrono::steady_clock;

// The body carries nothing but the domain, which together with the status settles whether the loop
// retries by itself. The server's suggested delay has to be set on the reply before the exception
// is built from it.
TavErrorException ServiceError(int status, const std::string& domain, int64_t retry_after_ms = 0) {
  HttpReply reply = tav_test::MakeReply(status, "{\"domain\":\"" + domain + "\"}", true);
  reply.retry_after_ms = retry_after_ms;
  return TavErrorException(reply);
}

// Leaves the rest of the policy at its defaults; a test that wants a callback sets decide
// afterwards or builds the policy with RetryPolicy::Make.
RetryPolicy Budget(uint64_t ms) {
  RetryPolicy policy;
  policy.time_budget_ms = ms;
  return policy;
}

// Runs the loop on a clock that moves on only when the loop waits (or the test says so), over
// an operation that calls `fail` on its first `failures` attempts; records when each attempt
// began, in milliseconds on that clock.
struct LoopRun {
  // Must stay declared before the registry, which is constructed from it: members are initialised
  // in order of declaration.
  tav_test::FakeRetryClock clock;
  AbortRegistry registry{clock};
  std::vector<int64_t> attempts;

  // Serves one call per LoopRun: the attempt number comes from the size of attempts, so a second
  // call would go on counting where the first stopped. With failures at 1, attempt 0 fails and
  // attempt 1 returns normally, which ends the loop; the tests pass 100 for an operation that is
  // not meant to succeed.
  void Loop(const RetryPolicy& policy, const std::function<void(int)>& fail, int failures) {
    const RetryClock::TimePoint start = clock.Now();
    RetryLoop(
        [&] {
          // Recorded before fail is called, since a throw would otherwise leave the attempt
          // uncounted.
          attempts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
          int attempt = static_cast<int>(attempts.size()) - 1;
          if (attempt < failures) fail(attempt);
        },
        &policy, registry);
  }
};

// With 15000 ms, the waits 500, 1000, 2000 and 4000 use up 7500, so the next step of 8000 is cut
// to the 7500 left, and the failure after it is rethrown. With 300 ms, even the first step of 500
// is cut. The large budget shows the doubling stop at 32000; its nine waits add up to 127500 ms,
// so the budget never interferes.
TEST(RetryLoopTest, BackoffDoublesUpToItsMaximumAndIsCutToTheBudget) {
  struct Case {
    uint64_t budget_ms;
    int failures;
    bool gives_up;
    std::vector<int64_t> waits;
  } cases[] = {
      {1000000, 9, false, {500, 1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000}},
      {15000, 100, true, {500, 1000, 2000, 4000, 7500}},
      {300, 100, true, {300}},
  };
  for (const Case& c : cases) {
    LoopRun run;
    const auto unavailable = [](int) { throw ServiceError(503, "AGENT_CORE"); };
    if (c.gives_up) {
      EXPECT_EQ(tav_test::FailureOf([&] { run.Loop(Budget(c.budget_ms), unavailable, c.failures); }).http_status, 503)
          << "budget " << c.budget_ms;
    } else {
      EXPECT_NO_THROW(run.Loop(Budget(c.budget_ms), unavailable, c.failures)) << "budget " << c.budget_ms;
    }
    EXPECT_EQ(run.clock.Waits(), c.waits) << "budget " << c.budget_ms;
    // One attempt precedes each wait and one follows the last, whether that last one succeeds or
    // gives up.
    EXPECT_EQ(run.attempts.size(), c.waits.size() + 1) << "budget " << c.budget_ms;
  }
}

// The arguments are the wait's state, the server's suggestion (0 for none) and the budget left, in
// milliseconds. The first suggestion of 60000 passes uncut although 15000 is left; the second is
// cut to the 200 left.
TEST(RetryLoopTest, OnlyTheFirstServerDelayIsHonouredInFull) {
  RetryWait wait;
  MutexLock hold(wait.lock);
  EXPECT_EQ(NextDelay(wait, 60000, 15000), 60000);
  EXPECT_EQ(NextDelay(wait, 60000, 200), 200);
  // Suggestions do not advance the back-off.
  EXPECT_EQ(NextDelay(wait, 0, 100000), 500);

  // A fresh state whose first delay is an ordinary back-off. That already uses up the exemption,
  // so the suggestion after it is cut to the 300 left.
  RetryWait after_backoff;
  MutexLock hold_after(after_backoff.lock);
  NextDelay(after_backoff, 0, 100000);
  EXPECT_EQ(NextDelay(after_backoff, 60000, 300), 300);
}

// A 429 is retried whatever its domain, whereas a 503 must come from the service's own domains.
// The 501 and 505 rows show that a 5xx status from the service is not enough either.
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
    // Cuts the first back-off step of 500 to 100, which is why a retried case has attempts at
    // exactly 0 and 100.
    const RetryPolicy policy = Budget(100);
    if (c.retried) {
      EXPECT_NO_THROW(run.Loop(
          policy, [&](int) { c.fail(); }, 1))
          << c.name;
      EXPECT_EQ(run.attempts, (std::vector<int64_t>{0, 100})) << c.name;
    } else {
      EXPECT_THROW(run.Loop(
                       policy, [&](int) { c.fail(); }, 1),
                   TavErrorException)
          << c.name;
      EXPECT_EQ(run.attempts.size(), 1u) << c.name;
    }
    // Checked after both outcomes: the loop has to take its wait out of the registry when it
    // returns and when it throws.
    MutexLock hold(run.registry.lock);
    EXPECT_TRUE(run.registry.waits.empty()) << c.name;
  }
}

// EXPECT_NONFATAL_FAILURE demands exactly one failure with the given text, so the expectations
// inside must themselves hold. The clock allows three waits; the fourth reports the failure, is
// not recorded, and ends the loop as aborted.
TEST(RetryLoopTest, ALoopThatWaitsMoreOftenThanTheClockAllowsFailsTheTestAtOnce) {
  // The fake clock's guard, which ends a loop whose budget never stops it instead of letting
  // it spin until ctest's time-out.
  EXPECT_NONFATAL_FAILURE(
      {
        tav_test::FakeRetryClock clock(3);
        AbortRegistry registry{clock};
        const RetryPolicy policy = Budget(UINT64_MAX);
        const TavErrorException e = tav_test::FailureOf(
            [&] { RetryLoop([] { throw TavErrorException(TAV_ERROR_CONNECTION, "down"); }, &policy, registry); });
        EXPECT_EQ(e.code, TAV_ERROR_ABORTED);
        EXPECT_EQ(clock.Waits().size(), 3u);
      },
      "a retry loop waits more than 3 times");
}

TEST(RetryLoopTest, OtherExceptionsLeaveAtOnceWithoutAskingTheCaller) {
  int asked = 0;
  RetryPolicy policy = Budget(1000);
  // Counts the call and answers 1, a request to retry. Were the loop to ask, the second attempt
  // would succeed and the expected exception would be missing.
  policy.decide = [&](const tav_error_t*, uint32_t, void*) -> unsigned char { return ++asked, 1; };
  LoopRun run;
  EXPECT_THROW(run.Loop(
                   policy, [](int) { throw std::runtime_error("boom"); }, 1),
               std::runtime_error);
  EXPECT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(asked, 0);
}

// With a budget of 250, an instant attempt leaves 250 for the wait, and one of 100 ms leaves 150.
// Both are less than the first step of 500, so the second attempt starts at 250 either way and its
// failure finds nothing left.
TEST(RetryLoopTest, SpentBudgetRethrowsTheLastFailure) {
  // The time an attempt takes counts against the budget as much as the waits do.
  struct Case {
    int64_t attempt_ms;
    std::vector<int64_t> waits;
    const char* logged;
  } cases[] = {
      {0, {250}, "retrying operation after 0 ms, reason \n\tError Code: 3"},
      {100, {150}, "retrying operation after 100 ms, reason \n\tError Code: 3"},
  };
  for (const Case& c : cases) {
    tav_test::LogCapture log(1);
    LoopRun run;
    const TavErrorException e = tav_test::FailureOf([&] {
      run.Loop(
          Budget(250),
          [&](int attempt) {
            // Moves the clock inside the operation, so the attempt appears to have lasted this
            // long.
            run.clock.Advance(c.attempt_ms);
            throw TavErrorException(TAV_ERROR_CONNECTION, "attempt " + std::to_string(attempt));
          },
          100);
    });
    EXPECT_EQ(e.code, TAV_ERROR_CONNECTION) << c.attempt_ms;
    // Attempts count from 0, so this is the failure of the second one, not the one that caused the
    // retry.
    EXPECT_EQ(e.description, "attempt 1") << c.attempt_ms;
    EXPECT_EQ(run.clock.Waits(), c.waits) << c.attempt_ms;
    EXPECT_EQ(log.Count("level=warn; message=retrying operation after "), 1u) << c.attempt_ms;
    EXPECT_EQ(log.Count(c.logged), 1u) << c.attempt_ms;
  }
}

// Each wait is announced once, before it begins, with its delay and a reason that names the
// status line or the code, never the server's body.
TEST(RetryLoopTest, EachWaitIsLoggedOnceWithItsDelayAndReason) {
  // Plants a marker in the reply's body that the log lines are searched for afterwards. The reason
  // comes with its own leading blank, so a case can also give a status line that ends right after
  // the code or after the blank.
  auto status_reply = [](int status, const std::string& reason, int64_t retry_after_ms) {
    HttpReply reply =
        tav_test::MakeReply(status, "{\"domain\":\"AGENT_CORE\",\"debug\":{\"msg\":\"secret-7f3a\"}}", true);
    reply.headers.front() = "HTTP/1.1 " + std::to_string(status) + reason;
    reply.retry_after_ms = retry_after_ms;
    return TavErrorException(reply);
  };
  struct Case {
    std::function<TavErrorException()> failure;
    uint64_t budget_ms;
    // The expected waits in order. A budget of 1600 gives 500 and 1000 and leaves 100, shown as
    // 0.1 s. Longer delays lose digits: 1250 ms reads 1.3 s and 12400 ms reads 12 s.
    std::vector<std::string> lines;
  } cases[] = {
      {[&] { return status_reply(503, " Service Unavailable", 0); },
       1600,
       {"retrying in 0.5 s (503 Service Unavailable)", "retrying in 1 s (503 Service Unavailable)",
        "retrying in 0.1 s (503 Service Unavailable)"}},
      {[&] { return status_reply(429, " Too Many Requests", 2000); }, 0, {"retrying in 2 s (429 Too Many Requests)"}},
      {[&] { return status_reply(503, " ", 1250); }, 0, {"retrying in 1.3 s (503)"}},
      // No status line to read the reason from.
      {[&] { return status_reply(502, "", 12400); }, 0, {"retrying in 12 s (502)"}},
      {[] { return TavErrorException(TAV_ERROR_CONNECTION, "refused by secret-7f3a"); },
       500,
       {"retrying in 0.5 s (TAV_ERROR_CONNECTION)"}},
  };
  for (const Case& c : cases) {
    tav_test::LogCapture log(2);
    LoopRun run;
    const std::string first = c.lines.front();
    EXPECT_THROW(run.Loop(
                     Budget(c.budget_ms), [&](int) { throw c.failure(); }, 100),
                 TavErrorException)
        << first;
    // The total rules out extra announcements, which the search for each expected line below would
    // not notice.
    EXPECT_EQ(log.Count("level=inf; message=retrying in "), c.lines.size()) << first;
    EXPECT_EQ(run.clock.Waits().size(), c.lines.size()) << first;
    for (const std::string& line : c.lines) EXPECT_EQ(log.Count("level=inf; message=" + line), 1u) << line;
    // Also covers the connection failure, whose description holds the marker: its line may name
    // the code only.
    for (const std::string& line : log.Matching("retrying in ")) EXPECT_EQ(line.find("secret-7f3a"), std::string::npos);
  }
}

// Without a suggestion, a budget of 0 allows no wait at all. With one, the loop waits it in full,
// such as 300 ms on a budget of 50, and then finds the budget spent when the second reply suggests
// a delay again.
TEST(RetryLoopTest, ServerSuggestedDelayIsWaitedOnceEvenBeyondTheBudget) {
  struct Case {
    uint64_t budget_ms;
    int64_t retry_after_ms;
    std::vector<int64_t> waits;
  } cases[] = {
      {0, 0, {}},
      {0, 200, {200}},
      {50, 300, {300}},
      {15000, 60000, {60000}},
  };
  for (const Case& c : cases) {
    LoopRun run;
    EXPECT_EQ(tav_test::FailureOf([&] {
                run.Loop(
                    Budget(c.budget_ms), [&](int) { throw ServiceError(429, "", c.retry_after_ms); }, 100);
              }).http_status,
              429)
        << "budget " << c.budget_ms;
    EXPECT_EQ(run.clock.Waits(), c.waits) << "budget " << c.budget_ms;
    EXPECT_EQ(run.attempts.size(), c.waits.size() + 1) << "budget " << c.budget_ms;
  }
}

// The budget of 0 leaves the suggested 100 ms as the only wait. Only a lower bound is checked,
// because a busy machine may wake the thread late.
TEST(RetryLoopTest, SteadyClockWaitsTheWholeDelay) {
  AbortRegistry registry;
  std::vector<Clock::time_point> attempts;
  const RetryPolicy policy = Budget(0);
  EXPECT_THROW(RetryLoop(
                   [&] {
                     attempts.push_back(Clock::now());
                     throw ServiceError(429, "", 100);
                   },
                   &policy, registry),
               TavErrorException);
  // Fatal on a mismatch, since the next line indexes both entries.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(100));
}

struct DecideLog {
  std::vector<int> codes;
  std::vector<int> statuses;
  std::vector<uint32_t> elapsed;
  void* user_data = nullptr;
};

// Expects user_data to point to a DecideLog. The call is recorded before the answer is chosen, so
// the size is 1 on the first call, which asks for a retry, and 2 on the second, which declines.
unsigned char DecideOnce(const tav_error_t* error, unsigned int elapsed_ms, void* user_data) {
  auto* seen = static_cast<DecideLog*>(user_data);
  seen->codes.push_back(error->code);
  seen->statuses.push_back(error->http_status);
  seen->elapsed.push_back(elapsed_ms);
  seen->user_data = user_data;
  return seen->codes.size() == 1 ? 1 : 0;
}

// A 404 is not retried by the loop's own rules, so the second attempt is the callback's doing. The
// callback is asked again although the budget is spent, and its refusal lets the 404 out.
TEST(RetryLoopTest, CallerDecidesAboutOtherFailuresWithTheRecordAndElapsedTime) {
  DecideLog seen;
  const RetryPolicy policy = RetryPolicy::Make(100, &DecideOnce, &seen);
  LoopRun run;
  EXPECT_EQ(tav_test::FailureOf([&] {
              run.Loop(
                  policy, [](int) { throw ServiceError(404, "AGENT_CORE"); }, 100);
            }).http_status,
            404);
  EXPECT_EQ(run.attempts.size(), 2u);
  EXPECT_EQ(seen.codes, (std::vector<int>{TAV_ERROR_CLIENT_REQUEST, TAV_ERROR_CLIENT_REQUEST}));
  EXPECT_EQ(seen.statuses, (std::vector<int>{404, 404}));
  // The wait before the second attempt used the whole budget.
  EXPECT_EQ(seen.elapsed, (std::vector<uint32_t>{0, 100}));
  EXPECT_EQ(seen.user_data, &seen);
}

// The steady clock, telling the test when a loop has begun to wait.
class WatchedSteadyClock : public RetryClock {
 public:
  TimePoint Now() override { return SteadyRetryClock().Now(); }
  // Announces only the first wait, because setting a promise's value twice throws. The
  // announcement is made with the wait's lock held, before the sleep begins.
  bool WaitUntil(RetryWait& wait, TimePoint deadline) REQUIRES(wait.lock) override {
    if (!announced_) {
      announced_ = true;
      waiting_.set_value();
    }
    return SteadyRetryClock().WaitUntil(wait, deadline);
  }
  // May be called once per clock: a promise gives out its future a single time.
  std::future<void> Waiting() { return waiting_.get_future(); }

 private:
  bool announced_ = false;  // written by the one waiting loop only
  std::promise<void> waiting_;
};

TEST(RetryLoopTest, AbortWakesAWaitAndLeavesLaterLoopsAlone) {
  WatchedSteadyClock clock;
  AbortRegistry registry(clock);
  std::future<void> waiting = clock.Waiting();
  // Without the wake-up the loop would sleep for the two minutes the server asked for.
  auto loop = std::async(std::launch::async, [&] {
    const RetryPolicy policy = Budget(60000);
    // The operation fails every time, so the abort is the only thing that can end this loop early.
    return tav_test::FailureOf([&] { RetryLoop([] { throw ServiceError(429, "", 120000); }, &policy, registry); });
  });
  waiting.wait();
  // The waiting loop holds its wait's lock until it sleeps, so this lands during the wait.
  AbortWaits(registry);
  // Half of the suggested two minutes, so a wait that merely ran out cannot pass for one that was
  // woken. On failure the test still ends only with the loop, as the destructor of a future from
  // std::async waits for its task.
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the abort did not wake the wait";
  const TavErrorException result = loop.get();
  EXPECT_EQ(result.code, TAV_ERROR_ABORTED);
  EXPECT_EQ(result.description, "the request is aborted by client");
  {
    MutexLock hold(registry.lock);
    EXPECT_TRUE(registry.waits.empty());
  }

  // An abort while nothing waits changes nothing for the loops that follow.
  AbortWaits(registry);
  int attempts = 0;
  const RetryPolicy policy = Budget(60000);
  EXPECT_NO_THROW(RetryLoop(
      [&] {
        // Only the first attempt throws. The loop then sleeps through a real back-off on the same
        // registry and succeeds, which a remembered abort would prevent.
        if (attempts++ == 0) throw TavErrorException(TAV_ERROR_CONNECTION, "x");
      },
      &policy, registry));
  EXPECT_EQ(attempts, 2);
}

// A connection failure would normally be retried within this budget. The abort comes from inside
// the operation, so it has to reach a loop that is not sleeping yet, and its error replaces the
// attempt's own.
TEST(RetryLoopTest, AbortDuringAnAttemptEndsTheLoopBeforeItWaits) {
  LoopRun run;
  const TavErrorException e = tav_test::FailureOf([&] {
    run.Loop(
        Budget(60000),
        [&](int) {
          AbortWaits(run.registry);
          throw TavErrorException(TAV_ERROR_CONNECTION, "cut off");
        },
        100);
  });
  EXPECT_EQ(e.code, TAV_ERROR_ABORTED);
  EXPECT_EQ(run.attempts.size(), 1u);
  EXPECT_TRUE(run.clock.Waits().empty());
}

// What the retry callback is told, and how often, when an abort ends an attempt.
struct Asked {
  int times = 0;
  int code = 0;
  std::string message;
  // Set by the test beforehand; the callback fills in the other fields.
  unsigned char answer = 0;
};
unsigned char RecordAndAnswer(const tav_error_t* error, unsigned, void* asked) {
  auto* record = static_cast<Asked*>(asked);
  ++record->times;
  record->code = error->code;
  // A std::string must not be built from a null pointer, so a record without a message is kept as
  // an empty one.
  record->message = error->message != nullptr ? error->message : "";
  return record->answer;
}

// An attempt that an abort cut off ends the loop as a value, as its failure would end it:
// at once without a callback or when the callback declines; when the callback asks for
// another attempt, the abort ends the wait before it.
TEST(RetryLoopTest, AttemptCutOffByAnAbortEndsTheLoopAsAValue) {
  // The third case differs in its end value: the callback's yes takes the loop on to the wait,
  // which the abort has already ended, so kRetryWait comes back instead of the attempt's kCutOff.
  const struct {
    bool callback;
    unsigned char answer;
    AbortEnd end;
    int asked;
  } cases[] = {
      {false, 0, AbortEnd::kCutOff, 0},
      {true, 0, AbortEnd::kCutOff, 1},
      {true, 1, AbortEnd::kRetryWait, 1},
  };
  for (const auto& c : cases) {
    tav_test::FakeRetryClock clock;
    AbortRegistry registry(clock);
    Asked asked;
    asked.answer = c.answer;
    const RetryPolicy policy =
        RetryPolicy::Make(60000, c.callback ? &RecordAndAnswer : nullptr, c.callback ? &asked : nullptr);
    int attempts = 0;
    const AbortEnd end = RetryAttempts(
        [&] {
          ++attempts;
          // Imitates a transfer cut off by an abort: the registry is told first, then the attempt
          // reports its end by return value, with no exception.
          AbortWaits(registry);
          return AbortEnd::kCutOff;
        },
        &policy, registry);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(asked.times, c.asked);
    if (c.asked != 0) {
      // The attempt returned only an enum value, yet the callback still receives a full error
      // record with code and message.
      EXPECT_EQ(asked.code, TAV_ERROR_ABORTED);
      EXPECT_EQ(asked.message, "request is aborted from client's side");
    }
    // Holds for the third case too: its wait ends before the clock is made to wait.
    EXPECT_TRUE(clock.Waits().empty());
  }
}

}  // namespace

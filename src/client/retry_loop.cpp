#include "client/retry_loop.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "api/call_abort.h"
#include "api/exchange_budget.h"
#include "api/log.h"
#include "api/retry_rules.h"

namespace tav {

namespace {

using SteadyClock = std::chrono::steady_clock;

class SteadyClockWait : public RetryClock {
 public:
  TimePoint Now() override { return SteadyClock::now(); }
  bool WaitUntil(RetryWait& wait, TimePoint deadline) REQUIRES(wait.lock) override {
    // A condition variable may wake without a signal, so the flag is tested again after each wake.
    // On a timeout the flag is returned too, since an abort may have come just as the deadline
    // passed.
    while (!wait.aborted) {
      if (!wait.wake.WaitUntil(wait.lock, deadline)) return wait.aborted;
    }
    return true;
  }
};

// Keeps the wait in the registry from its loop's first failure for as long as the loop runs;
// an abort since the loop began marks the wait as aborted at once.
class Registration {
 public:
  Registration(AbortRegistry& registry, RetryWait& wait, uint64_t aborts_at_start) : registry_(registry), wait_(wait) {
    MutexLock guard(registry_.lock);
    registry_.waits.insert(&wait_);
    // Until the insert above, AbortWaits can't see this wait. If the loop began at count 3 and an
    // abort made it 4 since, the difference sets the flag here and the first Wait returns at once.
    // A relaxed load is enough because the count is raised under the registry lock held here.
    if (registry_.aborts.load(std::memory_order_relaxed) != aborts_at_start) {
      MutexLock wait_guard(wait_.lock);
      wait_.aborted = true;
    }
  }
  // AbortWaits holds the registry lock for its whole walk, so this erase can't pull a wait away
  // while it is being signalled. RetryLoop declares the wait before its registration, so the wait
  // is destroyed after it.
  ~Registration() {
    MutexLock guard(registry_.lock);
    registry_.waits.erase(&wait_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  AbortRegistry& registry_;
  RetryWait& wait_;
};

// The budget of one running retry loop, for the exchanges the library makes inside it.
class LoopBudget : public ExchangeBudget {
 public:
  LoopBudget(RetryClock& clock, RetryClock::TimePoint start, uint64_t budget_ms)
      : clock_(clock), start_(start), budget_ms_(budget_ms) {}
  int64_t RemainingMs() const override {
    // Capped before the cast, as a larger unsigned budget would turn negative.
    const int64_t budget_ms = static_cast<int64_t>(std::min(budget_ms_, static_cast<uint64_t>(INT64_MAX)));
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
    // Capping the elapsed time keeps the result from going below zero: a budget of 1000 ms after
    // 1400 ms leaves 0.
    return budget_ms - std::min(elapsed_ms, budget_ms);
  }

 private:
  RetryClock& clock_;
  RetryClock::TimePoint start_;
  uint64_t budget_ms_;
};

struct ErrorDeleter {
  void operator()(tav_error_t* error) const { tav_error_free(error); }
};

// "0.5 s" under ten seconds, whole seconds above: enough for an operator to read at a glance.
std::string DelayText(int64_t delay_ms) {
  const int64_t tenths = (delay_ms + 50) / 100;
  if (delay_ms >= 10000 || tenths % 10 == 0) return std::to_string((delay_ms + 500) / 1000) + " s";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The exported table of names; a code it does not know still gets a name.
const char* CodeName(int code) {
  const char* name = tav_error_code_name(code);
  return name != nullptr ? name : "unknown error";
}

// Only the status line or the code's name: the description of a failed exchange may quote
// the server's body, which can hold anything.
std::string RetryReason(const TavErrorException& e) {
  if (e.http_status == 0) return CodeName(e.code);
  std::string reason = std::to_string(e.http_status);
  if (!e.status_reason.empty()) reason += " " + e.status_reason;
  return reason;
}

bool CallerAsksForRetry(const TavErrorException& e, int64_t elapsed_ms, const RetryPolicy& policy) {
  if (!policy.decide) return false;
  // The record is freed when this function returns, so the callback must not keep the pointer.
  std::unique_ptr<tav_error_t, ErrorDeleter> record(ErrorFromException(e));
  return policy.decide(record.get(), static_cast<uint32_t>(elapsed_ms), policy.user_data) != 0;
}

void AbortWait(void* wait_pointer) {
  auto* wait = static_cast<RetryWait*>(wait_pointer);
  MutexLock guard(wait->lock);
  wait->aborted = true;
  wait->wake.Signal();
}

}  // namespace

RetryClock& SteadyRetryClock() {
  static SteadyClockWait clock;
  return clock;
}

AbortEnd RetryAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy, AbortRegistry& registry) {
  RetryWait wait;
  {
    MutexLock guard(wait.lock);
    wait.max_backoff_ms = std::max<int64_t>(
        static_cast<int64_t>(std::min<uint64_t>(policy->time_budget_ms, kLongestBackoffMs)), kFirstBackoffMs);
  }
  const uint64_t aborts_at_start = registry.aborts.load(std::memory_order_acquire);
  std::optional<Registration> registration;
  RetryClock& clock = registry.clock;
  const RetryClock::TimePoint start = clock.Now();
  const LoopBudget budget(clock, start, policy->time_budget_ms);
  ExchangeBudgetScope scope(budget);
  // What comes after a failed attempt: another one after the wait, or the call's end.
  enum class Next { kTryAgain, kGiveUp, kBudgetSpent, kWaitAborted, kThreadAborted };
  auto after = [&](const TavErrorException& e) {
    // The abort of the calling thread ends the loop, without asking the caller.
    if (CallAborted()) return Next::kThreadAborted;
    const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
    if (RuleFor(e) == RetryRule::kAskCaller && !CallerAsksForRetry(e, elapsed_ms, *policy)) return Next::kGiveUp;
    if (!registration) registration.emplace(registry, wait, aborts_at_start);
    // It also ends the wait, as AbortAll does; made outside the wait's lock, which it takes.
    const AbortHook hook(&AbortWait, &wait);
    switch (WaitBeforeRetry(e, elapsed_ms, wait, *policy, clock)) {
      case WaitEnd::kBudgetSpent:
        return Next::kBudgetSpent;
      case WaitEnd::kAborted:
        return Next::kWaitAborted;
      case WaitEnd::kWaited:
        break;
    }
    Log(kLogWarning, "retrying operation after " + std::to_string(elapsed_ms) + " ms, reason " + e.what());
    return Next::kTryAgain;
  };
  for (;;) {
    AbortEnd aborted = AbortEnd::kNone;
    try {
      aborted = attempt();
      if (aborted == AbortEnd::kNone) return AbortEnd::kNone;
    } catch (const TavErrorException& e) {
      switch (after(e)) {
        case Next::kTryAgain:
          continue;
        case Next::kGiveUp:
          throw;
        case Next::kBudgetSpent:
          throw e;
        case Next::kWaitAborted:
          throw AbortException(AbortEnd::kRetryWait);
        case Next::kThreadAborted:
          throw CallAbortedError();
      }
    }
    // An attempt that an abort ended is judged as the failure it stands for, without one
    // being thrown: with no callback to ask, that is the end at once.
    if (CallAborted()) return AbortEnd::kThread;
    if (!policy->decide) return aborted;
    switch (after(AbortException(aborted))) {
      case Next::kTryAgain:
        continue;
      case Next::kGiveUp:
      case Next::kBudgetSpent:
        return aborted;
      case Next::kWaitAborted:
        return AbortEnd::kRetryWait;
      case Next::kThreadAborted:
        return AbortEnd::kThread;
    }
  }
}

void RetryLoop(const std::function<void()>& operation, const RetryPolicy* policy, AbortRegistry& registry) {
  const AbortEnd aborted = RetryAttempts(
      [&operation] {
        operation();
        return AbortEnd::kNone;
      },
      policy, registry);
  if (aborted != AbortEnd::kNone) throw AbortException(aborted);
}

WaitEnd WaitBeforeRetry(const TavErrorException& e, int64_t elapsed_ms, RetryWait& wait, const RetryPolicy& policy,
                        RetryClock& clock) {
  bool first_suggestion;
  {
    MutexLock guard(wait.lock);
    first_suggestion = e.retry_after_ms != 0 && !wait.has_waited;
  }
  const std::optional<int64_t> remaining_ms = WaitBudgetMs(elapsed_ms, policy.time_budget_ms, first_suggestion);
  if (!remaining_ms) return WaitEnd::kBudgetSpent;
  std::string reason;
  try {
    reason = RetryReason(e);
  } catch (const std::bad_alloc&) {
    // A log line never fails the call: the wait goes ahead without the reason.
  }
  return Wait(wait, clock, e.retry_after_ms, *remaining_ms, reason) ? WaitEnd::kAborted : WaitEnd::kWaited;
}

int64_t NextDelay(RetryWait& wait, int64_t suggested_ms, int64_t remaining_ms) {
  int64_t delay_ms;
  if (suggested_ms != 0) {
    delay_ms = wait.has_waited ? std::min(suggested_ms, remaining_ms) : suggested_ms;
  } else {
    // With a budget of 3000 ms and attempts that take no time, the delays are 500, 1000 and then
    // 1500, the 2000 being cut to what remains; the failure at 3000 is thrown. Waits suggested by
    // the server don't advance the doubling.
    delay_ms = std::min(wait.backoff_ms, remaining_ms);
    wait.backoff_ms = std::min(2 * wait.backoff_ms, wait.max_backoff_ms);
  }
  wait.has_waited = true;
  return delay_ms;
}

bool Wait(RetryWait& wait, RetryClock& clock, int64_t suggested_ms, int64_t remaining_ms, const std::string& reason) {
  int64_t delay_ms;
  RetryClock::TimePoint deadline;
  {
    MutexLock guard(wait.lock);
    if (wait.aborted) return true;
    delay_ms = NextDelay(wait, suggested_ms, remaining_ms);
    deadline = clock.Now() + std::chrono::milliseconds(delay_ms);
  }
  // Logged outside the lock: the caller's log function may abort, which takes it. An abort
  // meanwhile sets the flag, which the wait below sees at once.
  std::string text;
  try {
    text = DelayText(delay_ms) + " (" + reason + ")";
  } catch (const std::bad_alloc&) {
    // Out of memory: the line without its details, rather than a failed call.
  }
  Log(kLogInfo, "retrying in ", text);
  MutexLock guard(wait.lock);
  return clock.WaitUntil(wait, deadline);
}

void AbortWaits(AbortRegistry& registry) {
  MutexLock registry_guard(registry.lock);
  // Raised under the same lock that guards the set: a loop is either registered already and
  // flagged below, or registers later and sees the higher count.
  registry.aborts.fetch_add(1, std::memory_order_release);
  for (RetryWait* wait : registry.waits) {
    MutexLock wait_guard(wait->lock);
    wait->aborted = true;
    wait->wake.Signal();
  }
}

}  // namespace tav

// The retry loop with back-off and its abortable waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "api/error.h"
#include "api/http_request.h"
#include "api/mutex.h"
#include "api/settings.h"

namespace tav {

// The back-off starts here and doubles up to the longest, or the budget when that is shorter
// (never below the first).
constexpr int64_t kFirstBackoffMs = 500;
constexpr int64_t kLongestBackoffMs = 32000;

// One running retry loop's wait between attempts.
struct RetryWait {
  Mutex lock;
  CondVar wake;
  bool aborted GUARDED_BY(lock) = false;
  int64_t backoff_ms GUARDED_BY(lock) = kFirstBackoffMs;
  int64_t max_backoff_ms GUARDED_BY(lock) = kLongestBackoffMs;
  bool has_waited GUARDED_BY(lock) = false;
};

// Where retry loops read the time and how they wait between attempts. Production code uses
// the steady clock; tests put in a clock that moves on at once, so that no outcome hangs on
// how fast the machine runs.
class RetryClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~RetryClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks on wait.wake until the deadline or until the wait is aborted; returns whether it
  // was aborted.
  virtual bool WaitUntil(RetryWait& wait, TimePoint deadline) REQUIRES(wait.lock) = 0;
};

// The steady clock and a condition-variable wait: changing the system time neither
// lengthens nor shortens a wait, and an abort ends it at once.
RetryClock& SteadyRetryClock();

// The retry loops of one client that have come to wait, so that AbortAll can wake them, and
// the clock they all run on. A loop registers only before its first wait: most calls succeed
// at once and then take no client-wide lock. The count of aborts tells a loop that registers
// late whether an abort came since it began.
// Lock order: lock, then the lock of a RetryWait.
struct AbortRegistry {
  explicit AbortRegistry(RetryClock& retry_clock = SteadyRetryClock()) : clock(retry_clock) {}

  RetryClock& clock;
  Mutex lock;
  std::set<RetryWait*> waits GUARDED_BY(lock);
  std::atomic<uint64_t> aborts{0};  // raised under lock
};

// Runs the attempt until it succeeds, the failure is final or the budget is spent. An
// attempt that an abort ended is retried only when the policy's callback asks for it, and
// the abort then ends the wait before it: that end is returned, not thrown (kNone: the
// attempt succeeded). A failure thrown by the last attempt propagates.
AbortEnd RetryAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy, AbortRegistry& registry);
// The same for an operation that throws whatever ends it.
void RetryLoop(const std::function<void()>& operation, const RetryPolicy* policy, AbortRegistry& registry);

// How the wait before another attempt ended.
enum class WaitEnd { kWaited, kBudgetSpent, kAborted };

// Waits before the next attempt after failure e: kBudgetSpent once the budget is spent,
// kAborted when the wait is aborted.
WaitEnd WaitBeforeRetry(const TavErrorException& e, int64_t elapsed_ms, RetryWait& wait, const RetryPolicy& policy,
                        RetryClock& clock);

// Logs "retrying in <delay> (<reason>)" at info level, then blocks for the next delay on the
// clock unless aborted; returns whether the wait was aborted.
bool Wait(RetryWait& wait, RetryClock& clock, int64_t suggested_ms, int64_t remaining_ms, const std::string& reason)
    EXCLUDES(wait.lock);

// The delay of the next wait: the first server suggestion in full, later ones and the
// doubling back-off cut to what remains. Advances the back-off and marks the wait as used.
int64_t NextDelay(RetryWait& wait, int64_t suggested_ms, int64_t remaining_ms) REQUIRES(wait.lock);

// Counts an abort, sets the aborted flag of every registered wait and wakes it.
void AbortWaits(AbortRegistry& registry) EXCLUDES(registry.lock);

}  // namespace tav

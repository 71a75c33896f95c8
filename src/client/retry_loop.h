// The retry loop with back-off and its abortable waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "api/error.h"
#include "api/settings.h"

struct RetryWait;

// The retry loops currently running on one client, so that AbortAll can wake them.
struct AbortRegistry {
  std::mutex lock;  // guards waits
  std::set<RetryWait*> waits;
};

struct RetryWait {
  AbortRegistry* registry = nullptr;
  std::mutex lock;  // guards the fields below
  std::condition_variable wake;
  bool aborted = false;
  int64_t backoff_ms = 500;
  int64_t max_backoff_ms = 32000;
  bool has_waited = false;
};

// Runs the operation until it succeeds, the failure is final or the budget is spent.
void RetryLoop(const std::function<void()>& operation, const RetryPolicy* policy, AbortRegistry& registry);

// Sets the aborted flag of every registered wait and wakes it.
void AbortWaits(AbortRegistry& registry);

// A retry clock for tests that never blocks: a wait moves the time on to its deadline at
// once and is recorded, so that outcomes depend on the budget alone, not on the machine.
// A loop that waits more often than the clock allows fails the test at once and is ended
// as if aborted: a loop that never stops would otherwise spin until ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/retry_loop.h"

using namespace tav;

namespace tav_test {

class FakeRetryClock : public RetryClock {
 public:
  // More waits than any retry loop in the tests makes: the back-off reaches its longest
  // wait after seven.
  static constexpr size_t kDefaultMaxWaits = 100;

  explicit FakeRetryClock(size_t max_waits = kDefaultMaxWaits) : max_waits_(max_waits) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
  }

  bool WaitUntil(RetryWait& wait, TimePoint deadline) REQUIRES(wait.lock) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (waits_.size() >= max_waits_) {
      ADD_FAILURE() << "a retry loop waits more than " << max_waits_ << " times: its budget does not end it";
      return true;
    }
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count());
    if (deadline > now_) now_ = deadline;
    return wait.aborted;
  }

  // Lets time pass, as a slow attempt would.
  void Advance(int64_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    now_ += std::chrono::milliseconds(ms);
  }

  // The length of every wait so far, in milliseconds.
  std::vector<int64_t> Waits() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waits_;
  }

 private:
  const size_t max_waits_;
  mutable std::mutex lock_;  // guards now_ and waits_
  TimePoint now_;
  std::vector<int64_t> waits_;
};

}  // namespace tav_test

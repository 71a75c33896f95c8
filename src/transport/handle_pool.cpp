#include "transport/handle_pool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "api/call_abort.h"
#include "api/error.h"
#include "api/exchange_budget.h"
#include "api/log.h"

namespace tav {

namespace {

// How many of the handles returned last a borrower looks through for its own.
constexpr size_t kOwnHandleSearch = 8;

}  // namespace

// A limit of 0 would keep the gate closed for ever, so it counts as 1.
CurlHandlesPool::CurlHandlesPool(uint16_t max_borrowed) : max_borrowed_(std::max<uint16_t>(max_borrowed, 1)) {}

void CurlHandlesPool::WakeBorrowers(void* pool) {
  auto* self = static_cast<CurlHandlesPool*>(pool);
  MutexLock guard(self->pool_lock_);
  self->handle_returned_.SignalAll();
  self->abort_finished_.SignalAll();
}

void CurlHandlesPool::ThrowGateTimedOut(bool at_limit) const {
  TavErrorException failure(
      TAV_ERROR_CONNECTION,
      at_limit ? "the time budget ended while the request waited for one of the " + std::to_string(max_borrowed_) +
                     " requests in flight to end"
               : std::string("the time budget ended while the request waited for the requests cut off by an "
                             "abort to end"));
  failure.timed_out = true;
  // Nothing is wrong with the link: a reconnection or a retry cannot help.
  failure.budget_spent = true;
  throw failure;
}

CurlHandlesPool::Borrowed CurlHandlesPool::BorrowHandle() {
  // Made before the lock is taken, as the abort's wake takes it.
  const AbortHook at_gate(&WakeBorrowers, this);
  bool created = false;
  std::shared_ptr<PooledHandle> handle;
  {
    MutexLock lock(pool_lock_);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool budget_read = false;
    while (borrowed_handles_.size() >= max_borrowed_ || AbortPending()) {
      if (at_gate.Woken()) throw CallAbortedError();
      // Read only when the gate is closed: inside a retry loop the wait lasts no longer than
      // what remains of the loop's budget, as the header promises for the whole call.
      if (!budget_read) {
        budget_read = true;
        if (const std::optional<int64_t> budget_ms = RemainingBudgetMs())
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*budget_ms);
      }
      const bool at_limit = borrowed_handles_.size() >= max_borrowed_;
      auto blocked = [&]() REQUIRES(pool_lock_) {
        return !at_gate.Woken() && (at_limit ? borrowed_handles_.size() >= max_borrowed_ : AbortPending());
      };
      CondVar& event = at_limit ? handle_returned_ : abort_finished_;
      ++waiting_borrowers_;
      bool timed_out = false;
      while (!timed_out && blocked()) {
        if (deadline) {
          timed_out = !event.WaitUntil(pool_lock_, *deadline) && blocked();
        } else {
          event.Wait(pool_lock_);
        }
      }
      --waiting_borrowers_;
      if (timed_out) ThrowGateTimedOut(at_limit);
    }
    // Room for every later step, so that giving the handle back or aborting never fails.
    const size_t borrowed_after = borrowed_handles_.size() + 1;
    borrowed_handles_.reserve(borrowed_after);
    free_handles_.reserve(free_handles_.size() + borrowed_after);
    if (free_handles_.empty()) {
      handle = std::make_shared<PooledHandle>();
      created = true;
    } else {
      const std::thread::id self = std::this_thread::get_id();
      const size_t last = free_handles_.size() - 1;
      size_t chosen = last;
      for (size_t back = 0; back < std::min(free_handles_.size(), kOwnHandleSearch); ++back) {
        if (free_handles_[last - back].last_user == self) {
          chosen = last - back;
          break;
        }
      }
      handle = std::move(free_handles_[chosen].handle);
      free_handles_.erase(free_handles_.begin() + static_cast<ptrdiff_t>(chosen));
    }
    handle->pool_slot().borrowed_index = borrowed_handles_.size();
    borrowed_handles_.push_back(handle);
  }
  if (created) Log(kLogDebug, "new cURL handle is created");
  CURL* curl = handle->curl();
  return {curl, std::move(handle)};
}

std::shared_ptr<PooledHandle> CurlHandlesPool::TakeBorrowed(PooledHandle& handle) {
  PooledHandle::PoolSlot& slot = handle.pool_slot();
  const size_t index = slot.borrowed_index;
  if (index >= borrowed_handles_.size() || borrowed_handles_[index].get() != &handle) return nullptr;
  std::shared_ptr<PooledHandle> taken = std::move(borrowed_handles_[index]);
  if (index + 1 != borrowed_handles_.size()) {
    borrowed_handles_[index] = std::move(borrowed_handles_.back());
    borrowed_handles_[index]->pool_slot().borrowed_index = index;
  }
  borrowed_handles_.pop_back();
  slot.borrowed_index = PooledHandle::PoolSlot::kNowhere;
  return taken;
}

bool CurlHandlesPool::TakeCutOff(PooledHandle& handle) {
  PooledHandle::PoolSlot& slot = handle.pool_slot();
  const bool cut_off = slot.cut_off;
  slot.cut_off = false;
  return cut_off;
}

void CurlHandlesPool::PutBackHandle(const Borrowed& borrowed) {
  // One that the abort of its borrower's thread cut off after its reply had come is
  // dropped: it opens no socket any more. That abort is over by now, and one that the
  // pool's abort cuts off it has forgotten first, so this is asked before the lock.
  const bool reusable = !borrowed.handle->IsCutOff();
  bool returned = false;
  bool cut_off = false;
  bool wake = false;
  {
    MutexLock guard(pool_lock_);
    std::shared_ptr<PooledHandle> taken = TakeBorrowed(*borrowed.handle);
    returned = taken != nullptr;
    if (returned) {
      if (reusable) free_handles_.push_back({std::this_thread::get_id(), std::move(taken)});
      // Only a borrower blocked at the limit waits for this.
      wake = waiting_borrowers_ != 0;
    } else {
      cut_off = TakeCutOff(*borrowed.handle);
    }
  }
  // Woken after the lock is let go, so that the borrower does not wake only to wait for it.
  if (wake) handle_returned_.Signal();
  if (returned) return;
  // A request cut off after its exchange had completed still counts as ended; its handle is
  // dropped, as every cut-off one is. The pool forgot it, as it forgets every cut-off one,
  // which this line reports as it does for a handle it never lent.
  if (cut_off) FinishAborted();
  Log(kLogError, "an attempt to put back a cURL's handle which wasn't borrowed");
}

void CurlHandlesPool::ReleaseHandle(const Borrowed& borrowed) {
  std::shared_ptr<PooledHandle> taken;
  {
    MutexLock guard(pool_lock_);
    taken = TakeBorrowed(*borrowed.handle);
    // The pool forgot a cut-off one; its request lowered the count when its exchange failed.
    if (!taken) TakeCutOff(*borrowed.handle);
  }
  if (taken) {
    handle_returned_.Signal();
    return;
  }
  Log(kLogError, "an attempt to release a cURL's handle which wasn't borrowed");
}

// The sockets are shut down after the pool's lock is let go: every shutdown wakes a
// request, which would otherwise only queue for that lock behind the rest of the abort.
// No request borrows again before the count falls to 0, and the handles stay alive until
// they are cut off. The count only grows here: setting it anew would let the requests of
// an earlier abort that are still ending fail as if nothing had cut them off (and be
// retried), and no one would wake the borrowers waiting for them.
void CurlHandlesPool::AbortBorrowed() {
  std::vector<std::shared_ptr<PooledHandle>> cut;
  {
    MutexLock guard(pool_lock_);
    cut.swap(borrowed_handles_);
    for (const std::shared_ptr<PooledHandle>& handle : cut) {
      handle->pool_slot().borrowed_index = PooledHandle::PoolSlot::kNowhere;
      handle->pool_slot().cut_off = true;
    }
    aborted_in_flight_.fetch_add(static_cast<int>(cut.size()), std::memory_order_acq_rel);
    handle_returned_.SignalAll();
  }
  // Every transfer is woken first, by a shutdown of reading that sends nothing, so that
  // the transfers close their connections themselves, each on its own thread, while the
  // rest are woken; only then is the sending side shut down of what is still open. Each
  // handle is let go of at once: its borrower, woken, then cleans it up itself.
  for (const std::shared_ptr<PooledHandle>& handle : cut) handle->StopReading();
  for (std::shared_ptr<PooledHandle>& handle : cut) {
    handle->CutOff();
    handle.reset();
  }
}

// Lock-free but for the last one, which must wake the borrowers waiting at the gate under
// the lock they wait with, or its wake-up could come before their wait.
void CurlHandlesPool::FinishAborted() {
  int count = aborted_in_flight_.load(std::memory_order_acquire);
  while (count > 0 && !aborted_in_flight_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  if (count != 1) return;
  MutexLock guard(pool_lock_);
  abort_finished_.SignalAll();
}

bool CurlHandlesPool::AbortPending() { return aborted_in_flight_.load(std::memory_order_acquire) != 0; }

size_t CurlHandlesPool::WaitingBorrowers() {
  MutexLock guard(pool_lock_);
  return waiting_borrowers_;
}

}  // namespace tav

#include "transport/handle_pool.h"

#include <algorithm>

#include "api/call_abort.h"
#include "api/log.h"

namespace tav {

namespace {

// Removes the entry for the handle, moving the last one into its place; false when there
// is none.
template <typename Entries, typename Match>
bool RemoveFirst(Entries& entries, Match match) {
  auto found = std::find_if(entries.begin(), entries.end(), match);
  if (found == entries.end()) return false;
  if (found + 1 != entries.end()) *found = std::move(entries.back());
  entries.pop_back();
  return true;
}

}  // namespace

// A limit of 0 would keep the gate closed for ever, so it counts as 1.
CurlHandlesPool::CurlHandlesPool(uint16_t max_borrowed) : max_borrowed_(std::max<uint16_t>(max_borrowed, 1)) {}

void CurlHandlesPool::WakeBorrowers(void* pool) {
  auto* self = static_cast<CurlHandlesPool*>(pool);
  MutexLock guard(self->pool_lock_);
  self->handle_returned_.SignalAll();
  self->abort_finished_.SignalAll();
}

CurlHandlesPool::Borrowed CurlHandlesPool::BorrowHandle() {
  // Made before the lock is taken, as the abort's wake takes it.
  const AbortHook at_gate(&WakeBorrowers, this);
  MutexLock lock(pool_lock_);
  while (borrowed_handles_.size() >= max_borrowed_ || AbortPending()) {
    if (at_gate.Woken()) throw CallAbortedError();
    ++waiting_borrowers_;
    if (borrowed_handles_.size() >= max_borrowed_) {
      while (borrowed_handles_.size() >= max_borrowed_ && !at_gate.Woken()) handle_returned_.Wait(pool_lock_);
    } else {
      while (AbortPending() && !at_gate.Woken()) abort_finished_.Wait(pool_lock_);
    }
    --waiting_borrowers_;
  }
  // Room for every later step, so that giving the handle back or aborting never fails.
  size_t borrowed_after = borrowed_handles_.size() + 1;
  borrowed_handles_.reserve(borrowed_after);
  cut_off_handles_.reserve(cut_off_handles_.size() + borrowed_after);
  if (free_handles_.empty()) {
    free_handles_.reserve(borrowed_after);
    auto handle = std::make_shared<PooledHandle>();
    borrowed_handles_.push_back({handle->curl(), std::move(handle)});
    Log(kLogDebug, "new cURL handle is created");
  } else {
    free_handles_.reserve(free_handles_.size() + borrowed_after);
    const std::thread::id self = std::this_thread::get_id();
    auto chosen = free_handles_.end() - 1;
    for (auto entry = free_handles_.rbegin(); entry != free_handles_.rend(); ++entry) {
      if (entry->last_user == self) {
        chosen = std::prev(entry.base());
        break;
      }
    }
    CURL* curl = chosen->handle->curl();
    borrowed_handles_.push_back({curl, std::move(chosen->handle)});
    free_handles_.erase(chosen);
  }
  return {borrowed_handles_.back().curl, borrowed_handles_.back().handle};
}

void CurlHandlesPool::PutBackHandle(CURL* handle) {
  bool returned = false;
  bool cut_off = false;
  bool wake = false;
  {
    MutexLock guard(pool_lock_);
    auto found = std::find_if(borrowed_handles_.begin(), borrowed_handles_.end(),
                              [handle](const Entry& entry) { return entry.curl == handle; });
    if (found != borrowed_handles_.end()) {
      // One that the abort of its borrower's thread cut off after its reply had come is
      // dropped: it opens no socket any more.
      if (!found->handle->IsCutOff()) free_handles_.push_back({std::this_thread::get_id(), std::move(found->handle)});
      if (found + 1 != borrowed_handles_.end()) *found = std::move(borrowed_handles_.back());
      borrowed_handles_.pop_back();
      returned = true;
      // Only a borrower blocked at the limit waits for this.
      wake = waiting_borrowers_ != 0;
    } else {
      cut_off = RemoveFirst(cut_off_handles_, [handle](CURL* entry) { return entry == handle; });
    }
  }
  // Woken after the lock is let go, so that the borrower does not wake only to wait for it.
  if (wake) handle_returned_.Signal();
  if (returned) return;
  // A request cut off after its exchange had completed still counts as ended; its handle is
  // dropped, as every cut-off one is.
  if (cut_off) {
    FinishAborted();
  } else {
    Log(kLogError, "an attempt to put back a cURL's handle which wasn't borrowed");
  }
}

void CurlHandlesPool::ReleaseHandle(CURL* handle) {
  {
    MutexLock guard(pool_lock_);
    if (RemoveFirst(borrowed_handles_, [handle](const Entry& entry) { return entry.curl == handle; })) {
      handle_returned_.Signal();
      return;
    }
    // Its request already lowered the count when its exchange failed.
    if (RemoveFirst(cut_off_handles_, [handle](CURL* entry) { return entry == handle; })) return;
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
  std::vector<Entry> cut;
  {
    MutexLock guard(pool_lock_);
    cut.swap(borrowed_handles_);
    for (const Entry& entry : cut) cut_off_handles_.push_back(entry.curl);
    aborted_in_flight_.fetch_add(static_cast<int>(cut.size()), std::memory_order_acq_rel);
    handle_returned_.SignalAll();
  }
  // Let go of each one at once: its borrower, just woken, then cleans it up itself.
  for (Entry& entry : cut) {
    entry.handle->CutOff();
    entry.handle.reset();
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

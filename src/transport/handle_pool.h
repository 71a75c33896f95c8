// The libcurl handles of one agent connection, and the request gate: the limit of
// concurrent exchanges and the abort of the ones in flight.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "api/mutex.h"
#include "transport/pooled_handle.h"

namespace tav {

class CurlHandlesPool {
 public:
  // What a borrower holds until it gives the handle back: the reference keeps the handle
  // alive even after an abort has made the pool forget it.
  struct Borrowed {
    CURL* curl = nullptr;
    std::shared_ptr<PooledHandle> handle;
  };

  explicit CurlHandlesPool(uint16_t max_borrowed);
  CurlHandlesPool(const CurlHandlesPool&) = delete;
  CurlHandlesPool& operator=(const CurlHandlesPool&) = delete;

  // Blocks while the limit is reached or cut-off requests are still running; code 12 when
  // the abort of the calling thread ends the wait. Inside a retry loop the wait ends with
  // what remains of the loop's budget: code 3, a time-out, with nothing to retry.
  Borrowed BorrowHandle() EXCLUDES(pool_lock_);
  // Makes the handle the first to be reused (by the same thread, the first of all). One
  // that an abort cut off, or that this pool never lent, is not taken back, and writes the
  // error line "an attempt to put back a cURL's handle which wasn't borrowed" once the
  // lock is let go.
  void PutBackHandle(const Borrowed& borrowed) EXCLUDES(pool_lock_);
  // Drops the handle; it is cleaned up when its borrower lets go. One that an abort cut
  // off, or that this pool never lent, writes "an attempt to release a cURL's handle which
  // wasn't borrowed" once the lock is let go.
  void ReleaseHandle(const Borrowed& borrowed) EXCLUDES(pool_lock_);
  // Forgets every borrowed handle and cuts off the transfers running on them.
  void AbortBorrowed() EXCLUDES(pool_lock_);
  // One cut-off request has ended.
  void FinishAborted() EXCLUDES(pool_lock_);
  // True while requests cut off by an abort have not ended.
  bool AbortPending();
  // How many borrowers are blocked at the gate right now.
  size_t WaitingBorrowers() EXCLUDES(pool_lock_);

 private:
  // Wakes every borrower blocked at the gate, so that an aborted one can leave.
  static void WakeBorrowers(void* pool);
  // The failure of a borrower whose budget ended at the gate, at the limit or behind an abort.
  [[noreturn]] void ThrowGateTimedOut(bool at_limit) const;

  // Takes the handle out of the lent ones; null when it is not among them.
  std::shared_ptr<PooledHandle> TakeBorrowed(PooledHandle& handle) REQUIRES(pool_lock_);
  // Whether the handle was cut off by an abort and not given back since; true once only.
  bool TakeCutOff(PooledHandle& handle) REQUIRES(pool_lock_);

  // A handle at rest, with the thread that gave it back: a thread gets its own last handle
  // again when it is among the last few returned, whose state is still in that thread's CPU
  // cache.
  struct FreeEntry {
    std::thread::id last_user;
    std::shared_ptr<PooledHandle> handle;
  };

  // Guards every field of the pool, and the pool slot of every handle it lends. Each step
  // under it takes a constant time, whatever the number of handles, as every request
  // takes it twice. Lock order: this one, then a handle's sockets lock. The connection's
  // location lock is never held together with it.
  Mutex pool_lock_;
  std::vector<FreeEntry> free_handles_ GUARDED_BY(pool_lock_);  // the back was returned last
  // In no order; each handle's pool slot holds its place.
  std::vector<std::shared_ptr<PooledHandle>> borrowed_handles_ GUARDED_BY(pool_lock_);
  const uint16_t max_borrowed_;
  CondVar handle_returned_;
  // Requests cut off by aborts that have not ended; raised under the lock by every abort,
  // read and lowered without it by every cut-off request as it fails. An abort adds to it:
  // requests that an earlier abort cut off stay aborted until they end.
  std::atomic<int> aborted_in_flight_{0};
  size_t waiting_borrowers_ GUARDED_BY(pool_lock_) = 0;
  CondVar abort_finished_;
};

}  // namespace tav

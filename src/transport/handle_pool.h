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
  // the abort of the calling thread ends the wait.
  Borrowed BorrowHandle();
  // Makes the handle the first to be reused (by the same thread, the first of all).
  void PutBackHandle(CURL* handle);
  // Drops the handle; it is cleaned up when its borrower lets go.
  void ReleaseHandle(CURL* handle);
  // Forgets every borrowed handle and cuts off the transfers running on them.
  void AbortBorrowed();
  // One cut-off request has ended.
  void FinishAborted();
  // True while requests cut off by an abort have not ended.
  bool AbortPending();
  // How many borrowers are blocked at the gate right now.
  size_t WaitingBorrowers();

 private:
  // Wakes every borrower blocked at the gate, so that an aborted one can leave.
  static void WakeBorrowers(void* pool);

  // A handle with its easy handle at hand, so that finding a borrowed one under the lock
  // does not read the handle objects other threads are using.
  struct Entry {
    CURL* curl;
    std::shared_ptr<PooledHandle> handle;
  };

  // A handle at rest, with the thread that gave it back: a thread gets its own last handle
  // again when it is free, whose state is still in that thread's CPU cache.
  struct FreeEntry {
    std::thread::id last_user;
    std::shared_ptr<PooledHandle> handle;
  };

  // Guards every field of the pool. Lock order: this one, then a handle's sockets lock.
  // The connection's location lock is never held together with it.
  Mutex pool_lock_;
  std::vector<FreeEntry> free_handles_ GUARDED_BY(pool_lock_);  // the back was returned last
  std::vector<Entry> borrowed_handles_ GUARDED_BY(pool_lock_);  // in no order
  const uint16_t max_borrowed_;
  CondVar handle_returned_;
  // Requests cut off by aborts that have not ended; raised under the lock by every abort,
  // read and lowered without it by every cut-off request as it fails. An abort adds to it:
  // requests that an earlier abort cut off stay aborted until they end.
  std::atomic<int> aborted_in_flight_{0};
  size_t waiting_borrowers_ GUARDED_BY(pool_lock_) = 0;
  // Handles cut off by aborts whose requests have not given them back yet; a request whose
  // exchange completed anyway lowers the count when it puts its handle back.
  std::vector<CURL*> cut_off_handles_ GUARDED_BY(pool_lock_);
  CondVar abort_finished_;
};

}  // namespace tav

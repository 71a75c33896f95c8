// Aborting the calls of one thread: an abort handle bound to a thread ends that thread's
// calls wherever they block (an exchange, the request gate, a wait between attempts, a
// lock wait) once another thread fires it.
#pragma once

#include <atomic>
#include <memory>

#include "api/error.h"
#include "api/mutex.h"

namespace tav {

class AbortHook;

// The state behind one abort handle. Fired and reset from any thread.
class CallAbort {
 public:
  // Fires (true) or resets (false). Firing wakes every hook that is registered now.
  void Set(bool fired) EXCLUDES(lock_);
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class AbortHook;
  std::atomic<bool> fired_{false};
  // Guards the list; held while a hook is woken, so that no hook is woken once its
  // destructor has returned. Lock order: this one, then whatever a hook's wake takes.
  Mutex lock_;
  AbortHook* hooks_ GUARDED_BY(lock_) = nullptr;  // intrusive: registering allocates nothing
};

// Binds an abort to the calling thread, which keeps it alive until it binds another (null
// unbinds) or ends. Throws std::bad_alloc when out of memory.
void BindThreadAbort(std::shared_ptr<CallAbort> abort);
// Whether the abort bound to the calling thread has fired.
bool CallAborted();
// The failure of a call that its thread's abort ended (code 12).
TavErrorException CallAbortedError();
// Throws CallAbortedError() when the calling thread's abort has fired.
void ThrowIfCallAborted();

// While it lives, firing the abort bound to the thread that made it runs wake(context) on
// the firing thread, at once when that abort has fired already. The wake runs under the
// abort's lock: it may take only locks that the thread never holds while it makes or
// destroys a hook. Without a bound abort a hook costs a thread-local read.
class AbortHook {
 public:
  AbortHook(void (*wake)(void* context), void* context);
  ~AbortHook();
  AbortHook(const AbortHook&) = delete;
  AbortHook& operator=(const AbortHook&) = delete;

  // Whether the abort has woken this hook.
  bool Woken() const { return woken_.load(std::memory_order_acquire); }

 private:
  friend class CallAbort;
  void Wake();

  std::shared_ptr<CallAbort> abort_;  // null: nothing is bound, nothing to wake
  void (*wake_)(void*);
  void* context_;
  std::atomic<bool> woken_{false};
  AbortHook* next_ = nullptr;  // guarded by abort_->lock_
  AbortHook* previous_ = nullptr;
};

}  // namespace tav

// The record behind tav_abort_t.
struct tav_abort {
  std::shared_ptr<tav::CallAbort> state;
};

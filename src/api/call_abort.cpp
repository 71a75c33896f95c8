#include "api/call_abort.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace tav {

namespace {

using Binding = std::shared_ptr<CallAbort>;

void DropBinding(void* binding) { delete static_cast<Binding*>(binding); }

// The key of every thread's binding, made once. A POSIX key rather than a thread_local
// object: the C library registers the destructor of such an object at the thread's first
// use, and ends the process when that runs out of memory.
struct BindingKey {
  BindingKey() : made(pthread_key_create(&key, &DropBinding) == 0) {}
  // A library unloaded while threads are bound leaves their bindings, rather than a
  // destructor that is gone.
  ~BindingKey() {
    if (made) pthread_key_delete(key);
  }
  BindingKey(const BindingKey&) = delete;
  BindingKey& operator=(const BindingKey&) = delete;
  pthread_key_t key{};
  bool made;
};

const BindingKey& Key() {
  static const BindingKey key;
  return key;
}

Binding* Bound() {
  const BindingKey& key = Key();
  return key.made ? static_cast<Binding*>(pthread_getspecific(key.key)) : nullptr;
}

}  // namespace

void CallAbort::Set(bool fired) {
  fired_.store(fired, std::memory_order_release);
  if (!fired) return;
  MutexLock guard(lock_);
  for (AbortHook* hook = hooks_; hook != nullptr; hook = hook->next_) hook->Wake();
}

void BindThreadAbort(std::shared_ptr<CallAbort> abort) {
  const BindingKey& key = Key();
  if (!key.made) throw TavErrorException(TAV_ERROR_INTERNAL, "no thread-specific key is left for abort handles");
  Binding* previous = Bound();
  std::unique_ptr<Binding> next(abort ? new Binding(std::move(abort)) : nullptr);
  // Setting a value of a key can allocate.
  if (pthread_setspecific(key.key, next.get()) != 0) throw std::bad_alloc();
  (void)next.release();  // the key owns it now
  delete previous;
}

bool CallAborted() {
  const Binding* bound = Bound();
  return bound != nullptr && (*bound)->Fired();
}

TavErrorException CallAbortedError() { return AbortException(AbortEnd::kThread); }

void ThrowIfCallAborted() {
  if (CallAborted()) throw CallAbortedError();
}

AbortHook::AbortHook(void (*wake)(void*), void* context) : wake_(wake), context_(context) {
  if (const Binding* bound = Bound()) abort_ = *bound;
  if (!abort_) return;
  MutexLock guard(abort_->lock_);
  next_ = abort_->hooks_;
  if (next_ != nullptr) next_->previous_ = this;
  abort_->hooks_ = this;
  if (abort_->Fired()) Wake();
}

AbortHook::~AbortHook() {
  if (!abort_) return;
  MutexLock guard(abort_->lock_);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    abort_->hooks_ = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
}

void AbortHook::Wake() {
  // Once is enough: a second fire finds the wait already woken.
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  wake_(context_);
}

}  // namespace tav

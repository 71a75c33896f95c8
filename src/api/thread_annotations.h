// Lock annotations that clang's -Wthread-safety checks: which mutex guards a field, which a
// function needs held or must not hold. Other compilers see nothing.
#pragma once

namespace tav {

#if defined(__clang__)
#define TAV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The annotations vanish here, so a locking mistake is reported only by a clang build.
#define TAV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAV_THREAD_ANNOTATION(capability(x))
// For classes that lock in the constructor and unlock in the destructor, such as MutexLock.
#define SCOPED_CAPABILITY TAV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAV_THREAD_ANNOTATION(guarded_by(x))
// Guards the data pointed to, whereas GUARDED_BY guards the pointer itself.
#define PT_GUARDED_BY(x) TAV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Held on entry and still held on return, which CondVar::Wait meets by taking the mutex again.
#define REQUIRES(...) TAV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// Without an argument, as on Mutex::Lock, the object itself is meant.
#define ACQUIRE(...) TAV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TAV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TAV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) TAV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TAV_THREAD_ANNOTATION(lock_returned(x))
// Skips the function's own body only; its callers are still checked.
#define NO_THREAD_SAFETY_ANALYSIS TAV_THREAD_ANNOTATION(no_thread_safety_analysis)

}  // namespace tav

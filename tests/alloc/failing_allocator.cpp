/*
 * Puts replacements for malloc, free, their relatives and operator new and delete in front of
 * glibc's allocator. A request first passes FailThisOne, which numbers it while armed and decides
 * whether it fails; otherwise glibc serves it and Counted adds the block to the live count, from
 * which free takes it off again. The state is a set of process-wide atomics, so all threads share
 * one numbering. Arm begins a run and Disarm ends it.
 */
#include "failing_allocator.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

// glibc's own allocator under its internal names; every block, whoever asked for it, comes
// from there, so any of them may be freed by any of the functions below.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

namespace alloc_torture {
namespace {

// Constant initialisers make these ready before any constructor runs, since allocations can come
// before main.
std::atomic<bool> armed{false};
std::atomic<long> made{0};
std::atomic<long> fail_at{0};
std::atomic<bool> sticky{false};
std::atomic<bool> failed{false};
std::atomic<long> live{0};

}  // namespace

// Called as the chosen allocation fails: a breakpoint here shows who asked for it.
__attribute__((noinline)) void FailingNow() { asm volatile(""); }

namespace {

// Runs once per request: a function that passes on to malloc, realloc or memalign must not call it
// too, or one request would take two numbers.
bool FailThisOne() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  const long number = made.fetch_add(1) + 1;
  const long first = fail_at.load(std::memory_order_relaxed);
  // With fail_at 3, only number 3 fails, or 3, 4, 5 and so on when sticky. Numbers start at 1, so
  // 0 matches none; sticky needs its own test for 0, as no number is below it.
  if (sticky.load(std::memory_order_relaxed) ? first == 0 || number < first : number != first) return false;
  failed = true;
  FailingNow();
  errno = ENOMEM;
  return true;
}

void* Counted(void* memory) {
  if (memory != nullptr) live.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

}  // namespace

void Arm(long number, bool from_then_on) {
  made = 0;
  failed = false;
  fail_at = number;
  sticky = from_then_on;
  armed = true;
}

// The count and the failed flag stay until the next Arm, so Failed can still be asked afterwards.
long Disarm() {
  armed = false;
  return made.load();
}

bool Failed() { return failed.load(); }

long LiveBlocks() { return live.load(); }

}  // namespace alloc_torture

using alloc_torture::Counted;
using alloc_torture::FailThisOne;

extern "C" {

void* malloc(size_t size) {
  if (FailThisOne()) return nullptr;
  return Counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size) {
  if (FailThisOne()) return nullptr;
  return Counted(__libc_calloc(count, size));
}

void free(void* memory) {
  // A null pointer was never counted, so it must not lower the count.
  if (memory == nullptr) return;
  alloc_torture::live.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(memory);
}

// Resizing leaves the live count alone, as one block replaces another; only the null and zero-size
// cases change it, through malloc and free.
void* realloc(void* memory, size_t size) {
  if (memory == nullptr) return malloc(size);
  if (size == 0) {
    free(memory);
    return nullptr;
  }
  if (FailThisOne()) return nullptr;  // the old block stays, as with a real failure
  return __libc_realloc(memory, size);
}

void* reallocarray(void* memory, size_t count, size_t size) {
  size_t total = 0;
  // Unchecked, 2^63 times 2 would wrap to 0 with a 64-bit size_t, and realloc would free the
  // block.
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(memory, total);
}

void* memalign(size_t alignment, size_t size) {
  if (FailThisOne()) return nullptr;
  return Counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16, so 24
  // is refused.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* memory = memalign(alignment, size);
  if (memory == nullptr) return ENOMEM;
  *out = memory;
  return 0;
}

void* valloc(size_t size) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

// operator new goes through malloc, so that it is counted and fails like every other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here, so at least one byte is asked
  // for.
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* memory = memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// Each form of delete ends in free, which needs only the pointer, so size and alignment are
// ignored.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }

#pragma GCC diagnostic pop

// A counting allocator for the memory and allocation figures: the program's malloc family
// is routed through these wrappers, which count calls and live bytes (usable sizes) before
// handing over to glibc's own. Include it in exactly one file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace heap_count {

inline std::atomic<uint64_t> allocations{0};
inline std::atomic<int64_t> live_bytes{0};
inline std::atomic<uint64_t> allocated_bytes{0};  // every block's size, never lowered

inline void* Counted(void* pointer) {
  if (pointer != nullptr) {
    const size_t size = malloc_usable_size(pointer);
    allocations.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  return pointer;
}

inline void Forget(void* pointer) {
  if (pointer != nullptr)
    live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
}

}  // namespace heap_count

extern "C" {
void* malloc(size_t size) { return heap_count::Counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return heap_count::Counted(__libc_calloc(count, size)); }
void* realloc(void* pointer, size_t size) {
  heap_count::Forget(pointer);
  void* moved = __libc_realloc(pointer, size);
  // A failed realloc keeps the old block.
  return heap_count::Counted(moved != nullptr || size == 0 ? moved : pointer);
}
void free(void* pointer) {
  heap_count::Forget(pointer);
  __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) { return heap_count::Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return heap_count::Counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = heap_count::Counted(__libc_memalign(alignment, size));
  if (pointer == nullptr) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
}

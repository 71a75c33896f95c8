// Makes large allocations fail on demand, for tests of what the library does when memory
// runs out in the middle of a transfer.
//
// Replaces the global operator new and delete: include it in exactly one file of a test
// executable. Every form allocates with malloc and frees with free, so that sanitizers see
// matching pairs; none is inlined, so that a tool replacing all of them (valgrind) sees
// matching pairs as well. Under such a tool the limit has no effect: ask LimitInEffect.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace tav_test {

// Allocations of at least this many bytes throw std::bad_alloc; 0 lets every one through.
inline std::atomic<std::size_t> allocation_limit{0};

// Sets the limit for its own lifetime.
class ScopedAllocationLimit {
 public:
  explicit ScopedAllocationLimit(std::size_t bytes) { allocation_limit = bytes; }
  ~ScopedAllocationLimit() { allocation_limit = 0; }
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;

  // Whether an allocation at the limit fails.
  static bool LimitInEffect() {
    ScopedAllocationLimit limit(1 << 20);
    try {
      ::operator delete(::operator new(1 << 20));
      return false;
    } catch (const std::bad_alloc&) {
      return true;
    }
  }
};

inline void* LimitedAllocation(std::size_t size) noexcept {
  const std::size_t limit = allocation_limit.load();
  if (limit != 0 && size >= limit) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace tav_test

// The compiler cannot tell that these forms are one matching family of their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

__attribute__((noinline)) void* operator new(std::size_t size) {
  void* memory = tav_test::LimitedAllocation(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return operator new(size); }
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tav_test::LimitedAllocation(size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tav_test::LimitedAllocation(size);
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete[](void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#pragma GCC diagnostic pop

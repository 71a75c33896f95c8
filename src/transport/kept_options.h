// The values an exchange last gave the options of a reused libcurl handle, so that the next
// exchange calls libcurl only for those that change: the handle keeps its options from one
// exchange to the next, and setting the same twenty again for every one of a steady stream
// of like requests cost more than the rest of the library's own work on it.
#pragma once

#include <curl/curl.h>

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace tav {

// One per option, or per group of options set together.
enum class KeptOption : size_t {
  kMethod,  // the method and body options, when they send no body: the method's option
  kUser,
  kPassword,
  kHeaders,
  kSocketPath,
  kForbidReuse,
  kVerbose,
  kHttp09,
  kVerifyPeer,
  kTimeout,
  kProgress,
  kCount
};

class KeptOptions {
 public:
  // True when the value differs from the one kept for the option, or none is kept; it is
  // kept from now on. A number, or a pointer that libcurl stores without copying what it
  // points to: a text it copies may be kept only by the address of one that never changes.
  bool Changes(KeptOption option, intptr_t value) {
    const size_t slot = static_cast<size_t>(option);
    if (known_[slot] && values_[slot] == value) return false;
    known_[slot] = true;
    values_[slot] = value;
    return true;
  }
  template <typename T>
  bool Changes(KeptOption option, T* pointer) {
    return Changes(option, reinterpret_cast<intptr_t>(pointer));
  }
  // For an option set by other means, or a set that failed: the next exchange sets it.
  void Forget(KeptOption option) { known_[static_cast<size_t>(option)] = false; }

 private:
  static constexpr size_t kSlots = static_cast<size_t>(KeptOption::kCount);
  intptr_t values_[kSlots] = {};
  std::bitset<kSlots> known_;
};

}  // namespace tav

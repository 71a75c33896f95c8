// Public keys built from JWK "n" and "e", kept by their exact texts: building one costs far
// more than the signature check it serves, and OpenSSL sets up its modular arithmetic only
// once per key object, so a key set fetched for every token still builds each key once.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/mutex.h"

namespace tav {

using SharedPublicKey = std::shared_ptr<EVP_PKEY>;

class PublicKeyMap {
 public:
  static constexpr size_t kDefaultCapacity = 32;

  explicit PublicKeyMap(size_t capacity = kDefaultCapacity);

  // The key for these texts, built on first use. Failures of building propagate and leave
  // nothing behind. When full, the key used longest ago makes room; callers still holding
  // it keep it alive. Thread-safe.
  SharedPublicKey Get(const std::string& n, const std::string& e);
  size_t Size() const;

 private:
  struct Entry {
    SharedPublicKey key;
    uint64_t last_use;
  };

  const size_t capacity_;
  mutable Mutex lock_;
  std::unordered_map<std::string, Entry> keys_ GUARDED_BY(lock_);
  uint64_t uses_ GUARDED_BY(lock_) = 0;
};

}  // namespace tav

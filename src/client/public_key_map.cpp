#include "client/public_key_map.h"

#include "keys/keypair.h"

namespace tav {

namespace {

// Both texts, with the length of the first, so that no two pairs share a name.
std::string MapKey(const std::string& n, const std::string& e) {
  std::string key = std::to_string(e.size());
  key.reserve(key.size() + 1 + e.size() + n.size());
  key += ':';
  key += e;
  key += n;
  return key;
}

}  // namespace

PublicKeyMap::PublicKeyMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SharedPublicKey PublicKeyMap::Get(const std::string& n, const std::string& e) {
  const std::string name = MapKey(n, e);
  {
    MutexLock guard(lock_);
    auto found = keys_.find(name);
    if (found != keys_.end()) {
      found->second.last_use = ++uses_;
      return found->second.key;
    }
  }
  // Built outside the lock: other threads keep finding their keys meanwhile.
  SharedPublicKey built(PublicKeyFromJwk(n, e).release(), EVP_PKEY_free);
  MutexLock guard(lock_);
  auto found = keys_.find(name);
  if (found != keys_.end()) {
    // Another thread built the same key first; keep one.
    found->second.last_use = ++uses_;
    return found->second.key;
  }
  if (keys_.size() >= capacity_) {
    auto oldest = keys_.begin();
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    keys_.erase(oldest);
  }
  keys_.emplace(name, Entry{built, ++uses_});
  return built;
}

size_t PublicKeyMap::Size() const {
  MutexLock guard(lock_);
  return keys_.size();
}

}  // namespace tav

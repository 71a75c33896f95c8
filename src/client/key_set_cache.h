// The identity provider's key set kept for a while, for clients that verify many tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/mutex.h"
#include "client/jwks.h"
#include "client/public_key_map.h"

namespace tav {

// A key of the set, already built; a key that could not be used keeps its failure, which
// shows only when a token chooses it.
struct CachedKey : JwkTag {
  std::string alg;
  SharedPublicKey key;
  std::string failure_line;  // error line written before the failure is raised, or ""
  std::exception_ptr failure;

  // The key, or the failure it had when it was built.
  EVP_PKEY* Use() const;
};

// The keys of a set in their order, with the place of each kid's first key: a token finds
// its key with one lookup, however many keys the set holds, where a search through the
// keys cost about as much again as the signature check at 1,000 keys.
class CachedKeySet {
 public:
  CachedKeySet() = default;
  explicit CachedKeySet(std::vector<CachedKey> keys);

  // Whether a key carries the kid; every set carries the empty kid.
  bool Carries(const std::string& kid) const;
  // The key SelectKey chooses from the keys in order: the first for an empty kid, else the
  // first one that carries the kid. An element that is no object before it fails the choice
  // as the search would, and a kid no key carries fails as ThrowKidNotFound.
  const CachedKey& Select(const std::string& kid) const;
  const std::vector<CachedKey>& keys() const { return keys_; }

 private:
  std::vector<CachedKey> keys_;
  std::unordered_map<std::string, size_t> first_with_kid_;
  size_t first_not_object_ = std::string::npos;
};

// The keys of a key-set reply, built through the map. Faults of the whole set throw as
// ParseKeySet does.
CachedKeySet BuildKeySet(const std::string& body, PublicKeyMap& keys);

// The entries of the key-set text parsed last, so that a set fetched unchanged for every
// token is not parsed again. Texts that fail to parse are not kept. Thread-safe.
class LastKeySet {
 public:
  std::shared_ptr<const std::vector<JwkEntry>> Parse(const std::string& body);

 private:
  struct Parsed {
    std::string body;
    std::vector<JwkEntry> entries;
  };

  Mutex lock_;
  std::shared_ptr<const Parsed> last_ GUARDED_BY(lock_);
};

class KeySetCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<CachedKeySet()>;
  // Shortest time between two fetches that a kid missing from a fresh set can cause.
  static constexpr std::chrono::milliseconds kRefetchInterval{1000};

  KeySetCache();

  // Replaces the steady clock; set before the cache is used.
  void SetClock(Clock clock);
  // 0 turns the cache off and drops the kept set.
  void SetMaxAge(unsigned max_age_ms);
  unsigned MaxAge() const { return max_age_ms_.load(std::memory_order_relaxed); }
  // How long past its maximum age a kept set serves when fetching it again fails; 0 for
  // not at all.
  void SetGrace(unsigned grace_ms) { grace_ms_.store(grace_ms, std::memory_order_relaxed); }

  // The set to choose the kid's key from (an empty kid is any set): the kept one while it
  // is younger than the maximum age and carries the kid; otherwise one fetch, kept for the
  // next calls. A fresh set without the kid is fetched again only when the last fetch
  // started at least kRefetchInterval ago; until then the kept set is returned, and
  // choosing the key fails. One thread fetches while the others that need a fetch wait for
  // its result; readers of a fresh set, also those refused a refetch, never wait for each
  // other or for a fetch. A failed fetch throws and keeps the old set; within the grace
  // after the maximum age it logs a warning and returns the old set instead, and such a
  // set is fetched again at most once per kRefetchInterval, never waited for.
  std::shared_ptr<const CachedKeySet> KeysFor(const std::string& kid, const Fetch& fetch) EXCLUDES(fetch_lock_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  bool Fresh(TimePoint fetched_at, TimePoint now) const;
  bool InGrace(TimePoint fetched_at, TimePoint now) const;
  bool FetchedLately(TimePoint now) const;
  // The set in grace when no fetch is to be made for it now: one is under way or was made lately.
  bool ServesWithoutFetch(TimePoint fetched_at, TimePoint now) const;

  Clock clock_;
  std::atomic<unsigned> max_age_ms_{0};
  std::atomic<unsigned> grace_ms_{0};
  mutable SharedMutex lock_;
  std::shared_ptr<const CachedKeySet> set_ GUARDED_BY(lock_);
  TimePoint fetched_at_ GUARDED_BY(lock_);
  Mutex fetch_lock_;  // one fetch at a time
  // Start of the last fetch, written under fetch_lock_; read without it, so that a flood of
  // unknown kids is answered without queueing on the lock.
  std::atomic<TimePoint::rep> last_fetch_{0};
  std::atomic<bool> fetching_{false};  // set under fetch_lock_ while a fetch runs
};

}  // namespace tav

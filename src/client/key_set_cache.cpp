#include "client/key_set_cache.h"

#include <algorithm>

#include "api/error.h"
#include "api/log.h"

namespace tav {

CachedKeySet::CachedKeySet(std::vector<CachedKey> keys) : keys_(std::move(keys)) {
  first_with_kid_.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    const CachedKey& key = keys_[i];
    if (!key.not_object.empty()) {
      if (first_not_object_ == std::string::npos) first_not_object_ = i;
    } else if (key.has_kid) {
      first_with_kid_.emplace(key.kid, i);  // the first one stays
    }
  }
}

bool CachedKeySet::Carries(const std::string& kid) const {
  return kid.empty() || first_with_kid_.find(kid) != first_with_kid_.end();
}

const CachedKey& CachedKeySet::Select(const std::string& kid) const {
  if (kid.empty() && !keys_.empty()) return keys_.front();
  const auto found = kid.empty() ? first_with_kid_.end() : first_with_kid_.find(kid);
  const size_t place = found != first_with_kid_.end() ? found->second : keys_.size();
  // Looking into an element that is no object throws the JSON reader's own failure.
  if (first_not_object_ < place) CarriesKid(keys_[first_not_object_], kid);
  if (found == first_with_kid_.end()) ThrowKidNotFound(kid);
  return keys_[place];
}

EVP_PKEY* CachedKey::Use() const {
  if (!failure_line.empty()) Log(kLogError, failure_line);
  if (failure) std::rethrow_exception(failure);
  return key.get();
}

CachedKeySet BuildKeySet(const std::string& body, PublicKeyMap& keys) {
  const std::vector<JwkEntry> entries = ParseKeySet(body);
  std::vector<CachedKey> built;
  built.reserve(entries.size());
  for (const JwkEntry& entry : entries) {
    CachedKey key;
    static_cast<JwkTag&>(key) = entry;
    if (!entry.complete) {
      key.failure_line = MalformedKeyLine(body);
      key.failure = std::make_exception_ptr(TavErrorException(TAV_ERROR_BAD_RESPONSE, ""));
    } else {
      key.alg = entry.jwk.alg;
      try {
        key.key = keys.Get(entry.jwk.n, entry.jwk.e);
      } catch (...) {
        key.failure = std::current_exception();
      }
    }
    built.push_back(std::move(key));
  }
  return CachedKeySet(std::move(built));
}

std::shared_ptr<const std::vector<JwkEntry>> LastKeySet::Parse(const std::string& body) {
  std::shared_ptr<const Parsed> last;
  {
    MutexLock guard(lock_);
    last = last_;
  }
  // Compared outside the lock: the texts may be long, and other threads read them too.
  if (!last || last->body != body) {
    auto parsed = std::make_shared<Parsed>();
    parsed->entries = ParseKeySet(body);
    parsed->body = body;
    last = parsed;
    MutexLock guard(lock_);
    last_ = last;
  }
  // Shares ownership of the whole Parsed but points at its entries, so they outlive a later
  // replacement of last_.
  return std::shared_ptr<const std::vector<JwkEntry>>(last, &last->entries);
}

KeySetCache::KeySetCache() : clock_([] { return std::chrono::steady_clock::now(); }) {}

void KeySetCache::SetClock(Clock clock) { clock_ = std::move(clock); }

void KeySetCache::SetMaxAge(unsigned max_age_ms) {
  max_age_ms_.store(max_age_ms, std::memory_order_relaxed);
  if (max_age_ms == 0) {
    WriterMutexLock guard(lock_);
    set_.reset();
  }
}

bool KeySetCache::Fresh(TimePoint fetched_at, TimePoint now) const {
  return now - fetched_at < std::chrono::milliseconds(MaxAge());
}

bool KeySetCache::InGrace(TimePoint fetched_at, TimePoint now) const {
  return now - fetched_at < std::chrono::milliseconds(uint64_t{MaxAge()} + grace_ms_.load(std::memory_order_relaxed));
}

bool KeySetCache::ServesWithoutFetch(TimePoint fetched_at, TimePoint now) const {
  return InGrace(fetched_at, now) && (fetching_.load(std::memory_order_relaxed) || FetchedLately(now));
}

bool KeySetCache::FetchedLately(TimePoint now) const {
  const TimePoint last{TimePoint::duration(last_fetch_.load(std::memory_order_relaxed))};
  return now - last < kRefetchInterval;
}

std::shared_ptr<const CachedKeySet> KeySetCache::KeysFor(const std::string& kid, const Fetch& fetch) {
  {
    ReaderMutexLock guard(lock_);
    const TimePoint now = clock_();
    if (set_ && Fresh(fetched_at_, now) && (set_->Carries(kid) || FetchedLately(now))) return set_;
    if (set_ && !Fresh(fetched_at_, now) && ServesWithoutFetch(fetched_at_, now)) return set_;
  }
  std::string warning;
  std::shared_ptr<const CachedKeySet> result;
  {
    MutexLock fetching(fetch_lock_);
    const TimePoint now = clock_();
    std::shared_ptr<const CachedKeySet> kept;
    std::shared_ptr<const CachedKeySet> in_grace;
    TimePoint kept_at;
    {
      // Another thread may have fetched while this one waited.
      ReaderMutexLock guard(lock_);
      if (set_ && Fresh(fetched_at_, now)) kept = set_;
      if (set_ && !kept && InGrace(fetched_at_, now)) in_grace = set_;
      kept_at = fetched_at_;
    }
    if (kept && (kept->Carries(kid) || FetchedLately(now))) return kept;
    // Another thread's refetch of it failed a moment ago.
    if (in_grace && FetchedLately(now)) return in_grace;
    last_fetch_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    struct Fetching {
      std::atomic<bool>& flag;
      ~Fetching() { flag.store(false, std::memory_order_relaxed); }
    } fetching_flag{fetching_};
    fetching_.store(true, std::memory_order_relaxed);
    try {
      result = std::make_shared<const CachedKeySet>(fetch());
    } catch (const std::exception& e) {
      if (!in_grace) throw;
      const auto past_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - kept_at).count() - MaxAge();
      warning = "could not fetch the key set again, verifying with the kept one (" + std::to_string(past_ms) +
                " ms past its maximum age, at most " + std::to_string(grace_ms_.load(std::memory_order_relaxed)) +
                " ms): " + e.what();
      result = in_grace;
    }
    if (warning.empty() && MaxAge() != 0) {
      WriterMutexLock guard(lock_);
      set_ = result;
      // Aged from the start of the fetch: the set may have changed while it travelled.
      fetched_at_ = now;
    }
  }
  // Outside the locks: the log function may verify a token itself.
  if (!warning.empty()) Log(kLogWarning, warning);
  return result;
}

}  // namespace tav

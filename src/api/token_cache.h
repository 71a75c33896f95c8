// Access tokens kept until shortly before they expire, for both clients: one entry per
// scope, refreshed early by one caller while the others are served, and the notices of
// the change callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/mutex.h"
#include "tav.h"

namespace tav {

// Which of the client's tokens an entry holds.
enum class TokenKind : char {
  kOwn = 'o',     // the client's own token, sent on its requests; scope ""
  kScoped = 's',  // a token handed out for a scope
  kGlobal = 'g',  // a global token handed out for a scope; not reported: its scope would read as the other kind's
};

class TokenCache {
 public:
  using Clock = std::function<int64_t()>;          // milliseconds since the epoch
  using Jitter = std::function<int64_t(int64_t)>;  // a number from 0 to the argument, both included
  using Obtain = std::function<std::string()>;
  // The token as callers see it (the client's own token may carry more), and its "exp" in
  // milliseconds since the epoch, nothing when it has none readable.
  using HandedOut = std::function<std::string(const std::string& own_token)>;
  using ReadExpiry = std::function<std::optional<int64_t>(const std::string& token)>;

  // Entries kept, the client's own token among them; the one used longest ago goes first.
  static constexpr size_t kMaxEntries = 64;
  // In its last second a token is no longer handed out while its refresh is under way:
  // it could expire before its holder uses it.
  static constexpr int64_t kFinalWaitMs = 1000;
  // After a failed refresh the kept token serves this long before the next attempt.
  static constexpr int64_t kRetryAfterFailureMs = 1000;

  enum class Use {
    kSend,     // the client's own token for a request: one without an expiry is sent as it is
    kHandOut,  // a token for the caller: one without an expiry is asked for again
  };

  TokenCache(HandedOut handed_out, ReadExpiry read_expiry);

  // Replace the system clock and the random source; set before the cache is used.
  void SetClock(Clock clock);
  void SetJitter(Jitter jitter);
  // Called, under the cache's lock, whenever a call begins to wait for another's refresh:
  // tests wait for that event instead of a time.
  void SetWaitHook(std::function<void()> hook);

  // 0 turns the cache off and drops what it keeps. Turning it on takes `own_token` as the
  // client's current token, sent but not handed out: its scope is not known.
  void SetRefreshBefore(unsigned refresh_before_ms, const std::string& own_token) EXCLUDES(lock_);
  bool On() const { return refresh_before_ms_.load(std::memory_order_relaxed) != 0; }

  // The client's own token changed; while the cache is on it is kept from now on.
  void KeepOwn(const std::string& token) EXCLUDES(lock_);
  // Drops the tokens for scopes, for example once the client has other credentials. A
  // request under way when they are dropped does not keep its token.
  void DropScoped() EXCLUDES(lock_);
  // Drops the tokens for scopes when `owner` differs from the one given last.
  void BindTo(const std::string& owner) EXCLUDES(lock_);

  // The kept token of (kind, scope) while more of its life is left than the refresh lead
  // (less a jitter of up to a tenth of its lifetime); else the one `obtain` gets, kept in
  // turn. One caller obtains at a time; the others are handed the kept token while it
  // lives and wait only in its last second or when none lives, for no longer than
  // wait_budget_ms (then code 3, or the kept token if it still lives) and until
  // AbortWaits (code 12). A failed refresh is logged once and the kept token serves on
  // until its "exp"; then the failure is the caller's. kOwn: `obtain` keeps the new
  // token itself, through KeepOwn.
  std::string Get(TokenKind kind, const std::string& scope, Use use, int64_t wait_budget_ms, const Obtain& obtain)
      EXCLUDES(lock_);

  // Ends the waits of the calls under way with code 12; later calls are not affected.
  void AbortWaits() EXCLUDES(lock_);

  // NULL clears the callback and the changes not yet handed to it.
  void SetCallback(tav_token_callback_t callback, void* user_data) EXCLUDES(lock_);
  // Hands the changes this thread made to the callback, outside every lock of the cache.
  void DeliverChanges() EXCLUDES(lock_);

 private:
  // One caller's refresh, which others may wait for.
  struct Flight {
    Mutex lock;
    CondVar finished;  // signalled when it ends and on AbortWaits
    bool done GUARDED_BY(lock) = false;
    std::string token GUARDED_BY(lock);
    std::exception_ptr error GUARDED_BY(lock);
  };
  struct Entry {
    std::string token;
    bool kept = false;       // its expiry is known
    bool handed_out = true;  // false for the own token met when the cache was turned on
    int64_t expires_at_ms = 0;
    int64_t jitter_ms = 0;
    int64_t retry_at_ms = 0;  // no refresh before, after a failed one
    bool warned = false;      // the failure since the last success is logged
    // When it was last handed out; written by readers sharing the lock.
    std::atomic<int64_t> last_use_ms{0};
    std::shared_ptr<Flight> flight;  // the refresh under way
  };
  struct Change {
    std::thread::id thread;
    std::string scope;
    std::string token;
    int64_t expires_at_ms;
  };
  // What ended a wait for another caller's refresh.
  enum class WaitEnd { kDone, kBudget };
  // What a caller that found no fresh token does: hand out this token, wait for `other`,
  // or refresh the entry itself (`mine`).
  struct Step {
    std::optional<std::string> token;
    std::shared_ptr<Flight> other;
    std::shared_ptr<Flight> mine;
    uint64_t drops_at_start = 0;
  };

  static std::string KeyOf(TokenKind kind, const std::string& scope);
  Entry* Find(const std::string& key) REQUIRES_SHARED(lock_);
  Entry& Insert(const std::string& key, int64_t now_ms) REQUIRES(lock_);
  // Stores the token and its expiry; a token without one is kept as own token only.
  void Keep(TokenKind kind, const std::string& scope, const std::string& token, std::optional<int64_t> expires_at_ms)
      REQUIRES(lock_);
  static bool Usable(const Entry& entry, Use use) { return use == Use::kSend || entry.handed_out; }
  static bool Lives(const Entry& entry, int64_t now_ms) { return entry.kept && now_ms < entry.expires_at_ms; }
  bool Fresh(const Entry& entry, int64_t now_ms) const;
  // The fresh token, read under the shared lock.
  std::optional<std::string> FreshToken(const std::string& key, Use use) EXCLUDES(lock_);
  Step Decide(const std::string& key, Use use) EXCLUDES(lock_);
  WaitEnd WaitFor(Flight& flight, uint64_t aborts_at_start, int64_t wait_budget_ms,
                  std::optional<std::chrono::steady_clock::time_point>& deadline) EXCLUDES(lock_);
  // The token to hand out, waiting for another caller's refresh where Get says so; or
  // nothing, with `flight` set when this caller is to refresh the entry, empty when the
  // cache is off.
  std::optional<std::string> Lookup(TokenKind kind, const std::string& scope, Use use, int64_t wait_budget_ms,
                                    std::shared_ptr<Flight>* flight, uint64_t* drops_at_start) EXCLUDES(lock_);
  // Runs `obtain` as the one caller refreshing the entry, outside the lock.
  std::string Refresh(TokenKind kind, const std::string& scope, Use use, const std::shared_ptr<Flight>& flight,
                      uint64_t drops_at_start, const Obtain& obtain) EXCLUDES(lock_);

  const HandedOut handed_out_;
  const ReadExpiry read_expiry_;
  Clock clock_;
  std::atomic<unsigned> refresh_before_ms_{0};
  std::atomic<bool> has_changes_{false};  // a hint only: read without the lock
  std::atomic<uint64_t> aborts_{0};

  // Handing out a fresh token shares it; everything else takes it alone. Lock order: lock_,
  // then a Flight's lock.
  mutable SharedMutex lock_;
  Jitter jitter_ GUARDED_BY(lock_);  // empty: drawn from random_
  std::function<void()> wait_hook_ GUARDED_BY(lock_);
  std::mt19937_64 random_ GUARDED_BY(lock_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<Flight>> flights_ GUARDED_BY(lock_);  // under way, for AbortWaits
  uint64_t drops_ GUARDED_BY(lock_) = 0;                            // a refresh that began before a drop keeps nothing
  std::string owner_ GUARDED_BY(lock_);
  tav_token_callback_t callback_ GUARDED_BY(lock_) = nullptr;
  void* user_data_ GUARDED_BY(lock_) = nullptr;
  std::vector<Change> changes_ GUARDED_BY(lock_);
};

}  // namespace tav

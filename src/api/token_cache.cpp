#include "api/token_cache.h"

#include <algorithm>
#include <chrono>

#include "api/error.h"
#include "api/log.h"

namespace tav {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Budgets go up to 2^64 ms; a deadline that far would overflow the clock.
constexpr int64_t kLongestWaitMs = int64_t{365} * 24 * 3600 * 1000;

std::string FailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string TokenName(TokenKind kind, const std::string& scope) {
  switch (kind) {
    case TokenKind::kOwn:
      return "the client's own token";
    case TokenKind::kGlobal:
      return "the global token for scope '" + scope + "'";
    case TokenKind::kScoped:
      break;
  }
  return scope.empty() ? "the token" : "the token for scope '" + scope + "'";
}

}  // namespace

TokenCache::TokenCache(HandedOut handed_out, ReadExpiry read_expiry)
    : handed_out_(std::move(handed_out)),
      read_expiry_(std::move(read_expiry)),
      clock_(SystemNowMs),
      random_(std::random_device()()) {}

void TokenCache::SetClock(Clock clock) { clock_ = std::move(clock); }

void TokenCache::SetJitter(Jitter jitter) {
  MutexLock guard(lock_);
  jitter_ = std::move(jitter);
}

void TokenCache::SetWaitHook(std::function<void()> hook) {
  MutexLock guard(lock_);
  wait_hook_ = std::move(hook);
}

void TokenCache::SetRefreshBefore(unsigned refresh_before_ms, const std::string& own_token) {
  // Read outside the lock: decoding may take a while.
  const std::optional<int64_t> own_expiry =
      refresh_before_ms != 0 ? read_expiry_(handed_out_(own_token)) : std::nullopt;
  MutexLock guard(lock_);
  const bool was_on = refresh_before_ms_.exchange(refresh_before_ms, std::memory_order_relaxed) != 0;
  if (refresh_before_ms == 0) {
    entries_.clear();
    ++drops_;
    return;
  }
  if (was_on) return;
  Keep(TokenKind::kOwn, "", own_token, own_expiry);
  // Perhaps a token for a scope (a scoped request made it the client's before the cache was
  // on): sent, but not handed out for the scope "".
  Find(KeyOf(TokenKind::kOwn, ""))->handed_out = false;
}

void TokenCache::KeepOwn(const std::string& token) {
  if (!On()) return;
  const std::optional<int64_t> expiry = read_expiry_(handed_out_(token));
  MutexLock guard(lock_);
  if (On()) Keep(TokenKind::kOwn, "", token, expiry);
}

void TokenCache::DropScoped() {
  MutexLock guard(lock_);
  ++drops_;
  const std::string own = KeyOf(TokenKind::kOwn, "");
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    entry = entry->first == own ? std::next(entry) : entries_.erase(entry);
  }
}

void TokenCache::BindTo(const std::string& owner) {
  {
    MutexLock guard(lock_);
    if (owner == owner_) return;
    owner_ = owner;
  }
  DropScoped();
}

std::string TokenCache::KeyOf(TokenKind kind, const std::string& scope) {
  std::string key(1, static_cast<char>(kind));
  key += scope;
  return key;
}

TokenCache::Entry* TokenCache::Find(const std::string& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  found->second.last_use = ++uses_;
  return &found->second;
}

TokenCache::Entry& TokenCache::Insert(const std::string& key) {
  if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
    const std::string own = KeyOf(TokenKind::kOwn, "");
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->first != own && (oldest == entries_.end() || entry->second.last_use < oldest->second.last_use)) {
        oldest = entry;
      }
    }
    // A refresh under way for it goes on; only its result is not kept.
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  Entry& entry = entries_[key];
  entry.last_use = ++uses_;
  return entry;
}

void TokenCache::Keep(TokenKind kind, const std::string& scope, const std::string& token,
                      std::optional<int64_t> expires_at_ms) {
  const std::string key = KeyOf(kind, scope);
  if (!expires_at_ms && kind != TokenKind::kOwn) {
    // Not kept: the next call asks again.
    auto found = entries_.find(key);
    if (found != entries_.end() && !found->second.flight) entries_.erase(found);
    return;
  }
  Entry* found = Find(key);
  Entry& entry = found != nullptr ? *found : Insert(key);
  entry.handed_out = true;
  if (entry.token == token && entry.kept == expires_at_ms.has_value()) return;
  entry.token = token;
  entry.kept = expires_at_ms.has_value();
  entry.retry_at_ms = 0;
  entry.warned = false;
  if (!entry.kept) return;
  entry.expires_at_ms = *expires_at_ms;
  const int64_t most = std::max<int64_t>(0, *expires_at_ms - clock_()) / 10;
  const int64_t jitter_ms = jitter_ ? jitter_(most) : std::uniform_int_distribution<int64_t>(0, most)(random_);
  entry.jitter_ms = std::clamp<int64_t>(jitter_ms, 0, most);
  if (callback_ != nullptr && kind != TokenKind::kGlobal) {
    changes_.push_back(Change{std::this_thread::get_id(), scope, kind == TokenKind::kOwn ? handed_out_(token) : token,
                              *expires_at_ms});
    has_changes_.store(true, std::memory_order_relaxed);
  }
}

bool TokenCache::Fresh(const Entry& entry, int64_t now_ms) const {
  const int64_t lead_ms = static_cast<int64_t>(refresh_before_ms_.load(std::memory_order_relaxed)) + entry.jitter_ms;
  return entry.kept && now_ms < entry.expires_at_ms - lead_ms;
}

TokenCache::WaitEnd TokenCache::WaitFor(const Flight& flight, uint64_t aborts_at_start, int64_t wait_budget_ms,
                                        std::optional<SteadyClock::time_point>& deadline) {
  if (wait_hook_) wait_hook_();
  for (;;) {
    if (flight.done) return WaitEnd::kDone;
    if (aborts_ != aborts_at_start) throw TavErrorException(TAV_ERROR_ABORTED, "the request is aborted by client");
    if (!deadline) {
      deadline = SteadyClock::now() + std::chrono::milliseconds(std::clamp<int64_t>(wait_budget_ms, 0, kLongestWaitMs));
    }
    if (SteadyClock::now() >= *deadline) return WaitEnd::kBudget;
    flight_done_.WaitUntil(lock_, *deadline);
  }
}

std::optional<std::string> TokenCache::Lookup(TokenKind kind, const std::string& scope, Use use, int64_t wait_budget_ms,
                                              std::shared_ptr<Flight>* flight, uint64_t* drops_at_start) {
  const std::string key = KeyOf(kind, scope);
  MutexLock guard(lock_);
  const uint64_t aborts_at_start = aborts_;
  std::optional<SteadyClock::time_point> deadline;
  for (;;) {
    if (!On()) return std::nullopt;
    const int64_t now_ms = clock_();
    Entry* entry = Find(key);
    const bool usable = entry != nullptr && (use == Use::kSend || entry->handed_out);
    std::shared_ptr<Flight> other;
    if (usable && Lives(*entry, now_ms)) {
      // Fresh; or due while a refresh failed lately; or due while another caller refreshes
      // it, before its last second.
      if (Fresh(*entry, now_ms) || (!entry->flight && now_ms < entry->retry_at_ms) ||
          (entry->flight && entry->expires_at_ms - now_ms > kFinalWaitMs)) {
        return entry->token;
      }
      if (entry->flight) {
        other = entry->flight;
      }
    } else if (usable && !entry->kept && use == Use::kSend) {
      return entry->token;  // no expiry to go by: sent as it is, as without the cache
    } else if (entry != nullptr && entry->flight) {
      other = entry->flight;
    }
    if (!other) {
      *flight = (entry != nullptr ? *entry : Insert(key)).flight = std::make_shared<Flight>();
      *drops_at_start = drops_;
      return std::nullopt;
    }
    const WaitEnd end = WaitFor(*other, aborts_at_start, wait_budget_ms, deadline);
    // The entry may be gone meanwhile (dropped, or pushed out by others).
    entry = Find(key);
    const bool lives = entry != nullptr && (use == Use::kSend || entry->handed_out) && Lives(*entry, clock_());
    if (end == WaitEnd::kBudget) {
      if (lives) return entry->token;
      throw TavErrorException(TAV_ERROR_CONNECTION,
                              "the time budget ended while another call was obtaining " + TokenName(kind, scope));
    }
    if (!other->error) return other->token;
    if (lives) return entry->token;
    std::rethrow_exception(other->error);
  }
}

std::string TokenCache::Refresh(TokenKind kind, const std::string& scope, Use use,
                                const std::shared_ptr<Flight>& flight, uint64_t drops_at_start, const Obtain& obtain) {
  std::string token;
  std::exception_ptr error;
  try {
    token = obtain();
  } catch (...) {
    // Handed on below, to this caller and to those waiting for this refresh.
    error = std::current_exception();
  }
  const std::optional<int64_t> expiry = error ? std::nullopt : read_expiry_(token);
  std::optional<std::string> kept;
  std::string warning;
  {
    MutexLock guard(lock_);
    const int64_t now_ms = clock_();
    flight->done = true;
    Entry* entry = Find(KeyOf(kind, scope));
    if (entry != nullptr && entry->flight == flight) entry->flight.reset();
    if (!error) {
      flight->token = token;
      // The own token was kept by `obtain` itself, in the order the client took it.
      if (kind != TokenKind::kOwn && drops_at_start == drops_ && On()) Keep(kind, scope, token, expiry);
    } else {
      flight->error = error;
      if (entry != nullptr && (use == Use::kSend || entry->handed_out) && Lives(*entry, now_ms)) {
        kept = entry->token;
        entry->retry_at_ms = now_ms + kRetryAfterFailureMs;
        if (!entry->warned) {
          entry->warned = true;
          warning = "could not refresh " + TokenName(kind, scope) + "; the kept one serves until it expires in " +
                    std::to_string((entry->expires_at_ms - now_ms + 999) / 1000) + " s: " + FailureText(error);
        }
      }
    }
    flight_done_.SignalAll();
  }
  // Outside the lock: the log function may call the library.
  if (!warning.empty()) Log(kLogWarning, warning);
  if (kept) return *kept;
  if (error) std::rethrow_exception(error);
  return token;
}

std::string TokenCache::Get(TokenKind kind, const std::string& scope, Use use, int64_t wait_budget_ms,
                            const Obtain& obtain) {
  std::shared_ptr<Flight> flight;
  uint64_t drops_at_start = 0;
  std::optional<std::string> token = Lookup(kind, scope, use, wait_budget_ms, &flight, &drops_at_start);
  if (!token) token = flight ? Refresh(kind, scope, use, flight, drops_at_start, obtain) : obtain();
  return kind == TokenKind::kOwn && use == Use::kHandOut ? handed_out_(*token) : *token;
}

void TokenCache::AbortWaits() {
  MutexLock guard(lock_);
  ++aborts_;
  flight_done_.SignalAll();
}

void TokenCache::SetCallback(tav_token_callback_t callback, void* user_data) {
  MutexLock guard(lock_);
  callback_ = callback;
  user_data_ = user_data;
  if (callback == nullptr) changes_.clear();
}

void TokenCache::DeliverChanges() {
  if (!has_changes_.load(std::memory_order_relaxed)) return;
  std::vector<Change> mine;
  tav_token_callback_t callback;
  void* user_data;
  {
    MutexLock guard(lock_);
    const std::thread::id self = std::this_thread::get_id();
    auto others = std::stable_partition(changes_.begin(), changes_.end(),
                                        [&](const Change& change) { return change.thread == self; });
    mine.assign(std::make_move_iterator(changes_.begin()), std::make_move_iterator(others));
    changes_.erase(changes_.begin(), others);
    has_changes_.store(!changes_.empty(), std::memory_order_relaxed);
    callback = callback_;
    user_data = user_data_;
  }
  if (callback == nullptr) return;
  for (const Change& change : mine)
    callback(user_data, change.scope.c_str(), change.token.c_str(), change.expires_at_ms);
}

}  // namespace tav

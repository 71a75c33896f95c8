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
  WriterMutexLock guard(lock_);
  jitter_ = std::move(jitter);
}

void TokenCache::SetWaitHook(std::function<void()> hook) {
  WriterMutexLock guard(lock_);
  wait_hook_ = std::move(hook);
}

void TokenCache::SetRefreshBefore(unsigned refresh_before_ms, const std::string& own_token) {
  // Read outside the lock: decoding may take a while.
  const std::optional<int64_t> own_expiry =
      refresh_before_ms != 0 ? read_expiry_(handed_out_(own_token)) : std::nullopt;
  WriterMutexLock guard(lock_);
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
  WriterMutexLock guard(lock_);
  if (On()) Keep(TokenKind::kOwn, "", token, expiry);
}

void TokenCache::DropScoped() {
  WriterMutexLock guard(lock_);
  ++drops_;
  const std::string own = KeyOf(TokenKind::kOwn, "");
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    entry = entry->first == own ? std::next(entry) : entries_.erase(entry);
  }
}

void TokenCache::BindTo(const std::string& owner) {
  {
    ReaderMutexLock guard(lock_);
    if (owner == owner_) return;
  }
  {
    WriterMutexLock guard(lock_);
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
  return found == entries_.end() ? nullptr : &found->second;
}

TokenCache::Entry& TokenCache::Insert(const std::string& key, int64_t now_ms) {
  if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
    const std::string own = KeyOf(TokenKind::kOwn, "");
    auto oldest = entries_.end();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->first != own &&
          (oldest == entries_.end() || entry->second.last_use_ms.load(std::memory_order_relaxed) <
                                           oldest->second.last_use_ms.load(std::memory_order_relaxed))) {
        oldest = entry;
      }
    }
    // A refresh under way for it goes on; only its result is not kept.
    if (oldest != entries_.end()) entries_.erase(oldest);
  }
  Entry& entry = entries_[key];
  entry.last_use_ms.store(now_ms, std::memory_order_relaxed);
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
  const int64_t now_ms = clock_();
  Entry* found = Find(key);
  Entry& entry = found != nullptr ? *found : Insert(key, now_ms);
  entry.handed_out = true;
  if (entry.token == token && entry.kept == expires_at_ms.has_value()) return;
  entry.token = token;
  entry.kept = expires_at_ms.has_value();
  entry.retry_at_ms = 0;
  entry.warned = false;
  if (!entry.kept) return;
  entry.expires_at_ms = *expires_at_ms;
  const int64_t most = std::max<int64_t>(0, *expires_at_ms - now_ms) / 10;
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

std::optional<std::string> TokenCache::FreshToken(const std::string& key, Use use) {
  const int64_t now_ms = clock_();
  ReaderMutexLock guard(lock_);
  Entry* entry = Find(key);
  if (entry == nullptr || !Usable(*entry, use) || !Fresh(*entry, now_ms)) return std::nullopt;
  entry->last_use_ms.store(now_ms, std::memory_order_relaxed);
  return entry->token;
}

TokenCache::Step TokenCache::Decide(const std::string& key, Use use) {
  WriterMutexLock guard(lock_);
  Step step;
  const int64_t now_ms = clock_();
  Entry* entry = Find(key);
  const bool usable = entry != nullptr && Usable(*entry, use);
  if (usable && Lives(*entry, now_ms)) {
    entry->last_use_ms.store(now_ms, std::memory_order_relaxed);
    // Fresh; or due while a refresh failed lately; or due while another caller refreshes it,
    // before its last second.
    if (Fresh(*entry, now_ms) || (!entry->flight && now_ms < entry->retry_at_ms) ||
        (entry->flight && entry->expires_at_ms - now_ms > kFinalWaitMs)) {
      step.token = entry->token;
      return step;
    }
  } else if (usable && !entry->kept && use == Use::kSend) {
    step.token = entry->token;  // no expiry to go by: sent as it is, as without the cache
    return step;
  }
  if (entry != nullptr && entry->flight) {
    step.other = entry->flight;
    return step;
  }
  step.mine = (entry != nullptr ? *entry : Insert(key, now_ms)).flight = std::make_shared<Flight>();
  step.drops_at_start = drops_;
  flights_.push_back(step.mine);
  return step;
}

TokenCache::WaitEnd TokenCache::WaitFor(Flight& flight, uint64_t aborts_at_start, int64_t wait_budget_ms,
                                        std::optional<SteadyClock::time_point>& deadline) {
  std::function<void()> hook;
  {
    ReaderMutexLock guard(lock_);
    hook = wait_hook_;
  }
  MutexLock guard(flight.lock);
  if (hook) hook();
  for (;;) {
    if (flight.done) return WaitEnd::kDone;
    if (aborts_.load() != aborts_at_start) {
      throw TavErrorException(TAV_ERROR_ABORTED, "the request is aborted by client");
    }
    if (!deadline) {
      deadline = SteadyClock::now() + std::chrono::milliseconds(std::clamp<int64_t>(wait_budget_ms, 0, kLongestWaitMs));
    }
    if (SteadyClock::now() >= *deadline) return WaitEnd::kBudget;
    flight.finished.WaitUntil(flight.lock, *deadline);
  }
}

std::optional<std::string> TokenCache::Lookup(TokenKind kind, const std::string& scope, Use use, int64_t wait_budget_ms,
                                              std::shared_ptr<Flight>* flight, uint64_t* drops_at_start) {
  const uint64_t aborts_at_start = aborts_.load();
  if (!On()) return std::nullopt;
  const std::string key = KeyOf(kind, scope);
  std::optional<std::string> token = FreshToken(key, use);
  if (token) return token;
  const Step step = Decide(key, use);
  if (step.token) return step.token;
  if (step.mine) {
    *flight = step.mine;
    *drops_at_start = step.drops_at_start;
    return std::nullopt;
  }
  std::optional<SteadyClock::time_point> deadline;
  const WaitEnd end = WaitFor(*step.other, aborts_at_start, wait_budget_ms, deadline);
  std::string refreshed;
  std::exception_ptr error;
  {
    MutexLock guard(step.other->lock);
    refreshed = step.other->token;
    error = step.other->error;
  }
  if (end == WaitEnd::kDone && !error) return refreshed;
  // The kept token, while it lives; the entry may be gone meanwhile (dropped, or pushed out
  // by others).
  {
    ReaderMutexLock guard(lock_);
    const Entry* entry = Find(key);
    if (entry != nullptr && Usable(*entry, use) && Lives(*entry, clock_())) return entry->token;
  }
  if (end == WaitEnd::kBudget) {
    throw TavErrorException(TAV_ERROR_CONNECTION,
                            "the time budget ended while another call was obtaining " + TokenName(kind, scope));
  }
  std::rethrow_exception(error);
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
    WriterMutexLock guard(lock_);
    const int64_t now_ms = clock_();
    flights_.erase(std::find(flights_.begin(), flights_.end(), flight));
    Entry* entry = Find(KeyOf(kind, scope));
    if (entry != nullptr && entry->flight == flight) entry->flight.reset();
    if (!error) {
      // The own token was kept by `obtain` itself, in the order the client took it.
      if (kind != TokenKind::kOwn && drops_at_start == drops_ && On()) Keep(kind, scope, token, expiry);
    } else if (entry != nullptr && Usable(*entry, use) && Lives(*entry, now_ms)) {
      kept = entry->token;
      entry->retry_at_ms = now_ms + kRetryAfterFailureMs;
      if (!entry->warned) {
        entry->warned = true;
        warning = "could not refresh " + TokenName(kind, scope) + "; the kept one serves until it expires in " +
                  std::to_string((entry->expires_at_ms - now_ms + 999) / 1000) + " s: " + FailureText(error);
      }
    }
  }
  {
    // Those waiting read the outcome from here, once the entry shows it too.
    MutexLock guard(flight->lock);
    flight->done = true;
    flight->token = token;
    flight->error = error;
    flight->finished.SignalAll();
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
  aborts_.fetch_add(1);
  ReaderMutexLock guard(lock_);
  for (const std::shared_ptr<Flight>& flight : flights_) {
    MutexLock flight_guard(flight->lock);
    flight->finished.SignalAll();
  }
}

void TokenCache::SetCallback(tav_token_callback_t callback, void* user_data) {
  WriterMutexLock guard(lock_);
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
    WriterMutexLock guard(lock_);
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

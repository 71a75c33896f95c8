// How long an exchange the library makes on its own behalf may take: what remains of the
// budget of the retry loop it runs under. The retry loops publish their budgets here, per
// thread, so that the transports below them can bound such exchanges without knowing
// about retries.
#pragma once

#include <cstdint>
#include <optional>

#include "api/http_request.h"
#include "api/settings.h"

namespace tav {

// The budget of one running retry loop. Loops on one thread nest; the innermost one counts.
class ExchangeBudget {
 public:
  virtual ~ExchangeBudget() = default;
  // Milliseconds left of the loop's budget, 0 when it is spent.
  virtual int64_t RemainingMs() const = 0;
};

// Makes a loop's budget the innermost one of the calling thread while the scope lives.
class ExchangeBudgetScope {
 public:
  explicit ExchangeBudgetScope(const ExchangeBudget& budget);
  ~ExchangeBudgetScope();
  ExchangeBudgetScope(const ExchangeBudgetScope&) = delete;
  ExchangeBudgetScope& operator=(const ExchangeBudgetScope&) = delete;

 private:
  const ExchangeBudget* outer_;
};

// What remains of the innermost budget of this thread; nothing outside of any retry loop.
std::optional<int64_t> RemainingBudgetMs();

// The shortest time an exchange of the library's own is given, so that the attempt after
// the last wait, which the back-off cuts to end with the budget, can still get an answer.
constexpr int64_t kShortestExchangeMs = 1000;

// The time-out of one exchange the library makes on its own behalf: what remains of the
// innermost budget of this thread, or outside of any loop the whole budget of `fallback`;
// never below kShortestExchangeMs, and never above the time-out setting when that is set.
// So no such exchange outlasts the budget it runs under, even with no time-out set.
int64_t OwnExchangeTimeoutMs(const RetryPolicy& fallback);
// Gives a request of the library's own that time-out, unless it carries one already.
TavRequest WithinBudget(TavRequest request, const RetryPolicy& fallback);

}  // namespace tav

// The pool of libcurl handles and the bookkeeping of the request gate, on real handles
// without any transfer.
#include "transport/handle_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/error.h"
#include "api/exchange_budget.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::LogCapture;

// Fragments of the pool's log messages. The tests count them to follow when handles are created
// and destroyed, so a change of wording in the pool must be repeated here.
const char kCreated[] = "new cURL handle is created";
const char kCleanedUp[] = "cURL's handle is cleaned up";
const char kPutBackUnknown[] = "an attempt to put back a cURL's handle which wasn't borrowed";
const char kReleaseUnknown[] = "an attempt to release a cURL's handle which wasn't borrowed";

// A borrow on another thread, so that a test can see whether the gate holds it back.
class BackgroundBorrow {
 public:
  explicit BackgroundBorrow(CurlHandlesPool& pool)
      : pool_(pool), thread_([this, &pool] {
          borrowed_ = pool.BorrowHandle();
          done_ = true;
        }) {}
  ~BackgroundBorrow() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the borrow either got through or is blocked at the gate; true when blocked.
  bool HeldAtTheGate() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done_ && pool_.WaitingBorrowers() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !done_ && pool_.WaitingBorrowers() == 1;
  }
  // Waits until the borrow got through; false when it has not within a minute, which only a
  // borrower that nothing will wake takes.
  bool GotThrough() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done_;
  }
  CurlHandlesPool::Borrowed Join() {
    thread_.join();
    return borrowed_;
  }

 private:
  CurlHandlesPool& pool_;
  std::atomic<bool> done_{false};
  CurlHandlesPool::Borrowed borrowed_;
  std::thread thread_;
};

TEST(HandlePool, ReusesTheLastReturnedHandleFirst) {
  LogCapture log;
  CurlHandlesPool pool(4);
  CurlHandlesPool::Borrowed a = pool.BorrowHandle();
  CurlHandlesPool::Borrowed b = pool.BorrowHandle();
  ASSERT_NE(a.curl, b.curl);
  pool.PutBackHandle(a);
  pool.PutBackHandle(b);

  EXPECT_EQ(pool.BorrowHandle().curl, b.curl);
  EXPECT_EQ(pool.BorrowHandle().curl, a.curl);
  EXPECT_EQ(log.Count(kCreated), 2u);
  EXPECT_EQ(log.Count(kCleanedUp), 0u);
}

// A thread gets back the handle it gave back last, while that one is free, even when another
// thread returned a handle after it; otherwise the last returned one comes first.
TEST(HandlePool, AThreadGetsItsOwnLastHandleBack) {
  CurlHandlesPool pool(4);
  CurlHandlesPool::Borrowed mine = pool.BorrowHandle();
  CurlHandlesPool::Borrowed theirs = pool.BorrowHandle();
  pool.PutBackHandle(mine);
  std::thread([&] { pool.PutBackHandle(theirs); }).join();

  EXPECT_EQ(pool.BorrowHandle().curl, mine.curl);
  EXPECT_EQ(pool.BorrowHandle().curl, theirs.curl);
}

TEST(HandlePool, SequentialBorrowsShareOneHandle) {
  LogCapture log;
  CurlHandlesPool pool(32);
  for (int i = 0; i < 10; ++i) {
    CurlHandlesPool::Borrowed borrowed = pool.BorrowHandle();
    pool.PutBackHandle(borrowed);
  }
  EXPECT_EQ(log.Count(kCreated), 1u);
}

TEST(HandlePool, HandlesItNeverLentAreLoggedAndIgnored) {
  LogCapture log;
  CurlHandlesPool pool(1);
  CurlHandlesPool::Borrowed lent = pool.BorrowHandle();
  // A handle of the same kind that this pool never lent.
  CurlHandlesPool::Borrowed stranger;
  stranger.handle = std::make_shared<PooledHandle>();
  stranger.curl = stranger.handle->curl();

  pool.PutBackHandle(stranger);
  pool.ReleaseHandle(stranger);
  EXPECT_EQ(log.Count(kPutBackUnknown), 1u);
  EXPECT_EQ(log.Count(kReleaseUnknown), 1u);

  // The lent handle is still counted as borrowed and still goes back normally.
  BackgroundBorrow waiting(pool);
  EXPECT_TRUE(waiting.HeldAtTheGate());
  pool.PutBackHandle(lent);
  EXPECT_EQ(waiting.Join().curl, lent.curl);
  EXPECT_EQ(log.Count(kPutBackUnknown), 1u);
}

TEST(HandlePool, ReleasedHandleIsCleanedUpAndReplaced) {
  LogCapture log;
  CurlHandlesPool pool(2);
  CurlHandlesPool::Borrowed first = pool.BorrowHandle();
  pool.ReleaseHandle(first);
  EXPECT_EQ(log.Count(kCleanedUp), 0u) << "the borrower still holds it";
  first.handle.reset();
  EXPECT_EQ(log.Count(kCleanedUp), 1u);

  pool.BorrowHandle();
  EXPECT_EQ(log.Count(kCreated), 2u);
}

TEST(HandlePool, DestructionCleansUpEveryIdleHandle) {
  LogCapture log;
  {
    CurlHandlesPool pool(3);
    CurlHandlesPool::Borrowed held[3] = {pool.BorrowHandle(), pool.BorrowHandle(), pool.BorrowHandle()};
    for (CurlHandlesPool::Borrowed& borrowed : held) {
      pool.PutBackHandle(borrowed);
      borrowed.handle.reset();
    }
    EXPECT_EQ(log.Count(kCleanedUp), 0u);
  }
  EXPECT_EQ(log.Count(kCleanedUp), 3u);
  for (const std::string& line : log.Matching(kCleanedUp)) EXPECT_EQ(line.rfind("level=dbg; message=", 0), 0u);
}

TEST(HandlePool, LimitHoldsBackTheNextBorrower) {
  LogCapture log;
  CurlHandlesPool pool(2);
  CurlHandlesPool::Borrowed a = pool.BorrowHandle();
  CurlHandlesPool::Borrowed b = pool.BorrowHandle();
  BackgroundBorrow third(pool);
  EXPECT_TRUE(third.HeldAtTheGate());

  pool.PutBackHandle(b);
  EXPECT_EQ(third.Join().curl, b.curl);
  EXPECT_EQ(log.Count(kCreated), 2u);
}

TEST(HandlePool, LimitOfZeroActsAsOne) {
  CurlHandlesPool pool(0);
  CurlHandlesPool::Borrowed only = pool.BorrowHandle();
  BackgroundBorrow second(pool);
  EXPECT_TRUE(second.HeldAtTheGate());
  pool.PutBackHandle(only);
  EXPECT_EQ(second.Join().curl, only.curl);
}

// A budget that is spent already, as at the end of a retry loop.
class SpentBudget : public ExchangeBudget {
 public:
  int64_t RemainingMs() const override { return 0; }
};

// Inside a retry loop the wait at a closed gate ends with the loop's budget, at the limit
// and behind an abort alike: a time-out that nothing retries or reconnects for.
TEST(HandlePool, WaitAtTheGateEndsWithTheBudget) {
  for (const bool behind_abort : {false, true}) {
    CurlHandlesPool pool(1);
    CurlHandlesPool::Borrowed held = pool.BorrowHandle();
    if (behind_abort) pool.AbortBorrowed();
    const SpentBudget spent;
    ExchangeBudgetScope scope(spent);
    try {
      pool.BorrowHandle();
      ADD_FAILURE() << "the borrow went through a closed gate";
    } catch (const TavErrorException& e) {
      EXPECT_EQ(e.code, TAV_ERROR_CONNECTION);
      EXPECT_TRUE(e.timed_out);
      EXPECT_TRUE(e.budget_spent);
      EXPECT_EQ(e.description, behind_abort ? "the time budget ended while the request waited for the requests cut "
                                              "off by an abort to end"
                                            : "the time budget ended while the request waited for one of the 1 "
                                              "requests in flight to end");
    }
    EXPECT_EQ(pool.WaitingBorrowers(), 0u);
  }
}

TEST(HandlePool, AbortHoldsNewBorrowersUntilEveryCutOffRequestEnded) {
  LogCapture log;
  CurlHandlesPool pool(2);
  CurlHandlesPool::Borrowed failed = pool.BorrowHandle();
  CurlHandlesPool::Borrowed completed = pool.BorrowHandle();
  pool.AbortBorrowed();
  EXPECT_TRUE(pool.AbortPending());
  BackgroundBorrow next(pool);
  EXPECT_TRUE(next.HeldAtTheGate());

  // One exchange failed because of the abort: the connection lowers the count itself.
  pool.FinishAborted();
  pool.ReleaseHandle(failed);
  EXPECT_TRUE(pool.AbortPending()) << "the gate opened while a cut-off request still runs";
  EXPECT_TRUE(next.HeldAtTheGate());

  // The other one had completed: putting it back lowers the count, once only.
  pool.PutBackHandle(completed);
  CurlHandlesPool::Borrowed fresh = next.Join();
  EXPECT_FALSE(pool.AbortPending());

  EXPECT_NE(fresh.curl, failed.curl);
  EXPECT_NE(fresh.curl, completed.curl);
  EXPECT_EQ(log.Count(kCreated), 3u);
  // The pool forgot both: each writes its line as it comes back, once.
  EXPECT_EQ(log.Count(kReleaseUnknown), 1u);
  EXPECT_EQ(log.Count(kPutBackUnknown), 1u);
  failed.handle.reset();
  completed.handle.reset();
  EXPECT_EQ(log.Count(kCleanedUp), 2u);
}

TEST(HandlePool, CutOffRequestLowersTheCountOnce) {
  LogCapture log;
  CurlHandlesPool pool(2);
  CurlHandlesPool::Borrowed a = pool.BorrowHandle();
  CurlHandlesPool::Borrowed b = pool.BorrowHandle();
  pool.AbortBorrowed();
  pool.PutBackHandle(a);
  pool.PutBackHandle(a);
  pool.ReleaseHandle(a);
  EXPECT_TRUE(pool.AbortPending()) << "b has not ended yet";
  pool.PutBackHandle(b);
  EXPECT_FALSE(pool.AbortPending());
  pool.FinishAborted();  // never below 0
  EXPECT_FALSE(pool.AbortPending());
  // One line for each giving back: the cut-off ones and the repeats alike.
  EXPECT_EQ(log.Count(kPutBackUnknown), 3u);
  EXPECT_EQ(log.Count(kReleaseUnknown), 1u);
}

// A log function that takes the pool's lock itself, as one that asks the library how many
// requests wait would: the lines of handles given back must come once that lock is let go.
// A line written under it would wait for ever, so a watchdog ends the process then.
class LockTakingLog {
 public:
  explicit LockTakingLog(CurlHandlesPool& pool) : pool_(pool) { tav_set_log_function(&Receive, this); }
  ~LockTakingLog() { tav_set_log_function(nullptr, nullptr); }
  int lines() const { return lines_.load(); }

 private:
  static void Receive(const char* line, void* self) {
    auto* log = static_cast<LockTakingLog*>(self);
    std::atomic<bool> done{false};
    std::thread watchdog([&done, line] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!done) {
        std::fprintf(stderr, "the line '%s' was written while the pool's lock was held\n", line);
        std::_Exit(1);
      }
    });
    log->pool_.WaitingBorrowers();
    done = true;
    watchdog.join();
    ++log->lines_;
  }

  CurlHandlesPool& pool_;
  std::atomic<int> lines_{0};
};

TEST(HandlePool, LinesOfCutOffHandlesComeAfterTheLockIsLetGo) {
  CurlHandlesPool pool(2);
  CurlHandlesPool::Borrowed failed = pool.BorrowHandle();
  CurlHandlesPool::Borrowed completed = pool.BorrowHandle();
  pool.AbortBorrowed();
  LockTakingLog log(pool);
  pool.FinishAborted();
  pool.ReleaseHandle(failed);
  pool.PutBackHandle(completed);
  EXPECT_EQ(log.lines(), 2);
  EXPECT_FALSE(pool.AbortPending());
}

TEST(HandlePool, AbortWithNothingBorrowedChangesNothing) {
  LogCapture log;
  CurlHandlesPool pool(1);
  CurlHandlesPool::Borrowed idle = pool.BorrowHandle();
  pool.PutBackHandle(idle);
  pool.AbortBorrowed();
  EXPECT_FALSE(pool.AbortPending());
  EXPECT_EQ(pool.BorrowHandle().curl, idle.curl);
}

// A program that shuts down aborts again and again until its threads are out. An abort
// that comes while the requests cut off by an earlier one are still ending adds what it
// cuts off to them: those stay aborted, and a borrower held at the gate meanwhile gets
// through once the last of them has ended, however many aborts came in between.
TEST(HandlePool, LaterAbortsAddToTheRequestsStillEnding) {
  LogCapture log;
  CurlHandlesPool pool(4);
  CurlHandlesPool::Borrowed failed = pool.BorrowHandle();
  CurlHandlesPool::Borrowed completed = pool.BorrowHandle();
  pool.AbortBorrowed();
  BackgroundBorrow next(pool);
  ASSERT_TRUE(next.HeldAtTheGate());
  pool.AbortBorrowed();  // nothing is borrowed: the two cut off by the first still run
  pool.AbortBorrowed();
  EXPECT_TRUE(pool.AbortPending()) << "a later abort forgot the requests of the first";

  pool.FinishAborted();
  pool.ReleaseHandle(failed);
  EXPECT_TRUE(pool.AbortPending());
  pool.PutBackHandle(completed);
  const bool through = next.GotThrough();
  EXPECT_TRUE(through) << "a borrower held at the gate was never let through";
  if (!through) {
    // Lets it go, so that the test ends: the last of a new abort's requests wakes it.
    CurlHandlesPool::Borrowed extra = pool.BorrowHandle();
    pool.AbortBorrowed();
    pool.FinishAborted();
    pool.ReleaseHandle(extra);
  }
  next.Join();
  EXPECT_FALSE(pool.AbortPending());
  // Each cut-off handle wrote its line once.
  EXPECT_EQ(log.Count(kReleaseUnknown), through ? 1u : 2u);
  EXPECT_EQ(log.Count(kPutBackUnknown), 1u);
}

}  // namespace

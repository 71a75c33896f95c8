#include "client/key_set_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/error.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using std::chrono::milliseconds;

// A cache on a clock the test moves, with a service whose key set the test chooses.
class KeySetCacheTest : public ::testing::Test {
 protected:
  KeySetCacheTest() {
    cache.SetClock([this] { return std::chrono::steady_clock::time_point(milliseconds(now_ms.load())); });
    cache.SetMaxAge(10000);
  }

  // A set whose keys carry these kids; every fetch is recorded with its time.
  KeySetCache::Fetch Service() {
    return [this] {
      std::lock_guard<std::mutex> guard(lock);
      fetch_times.push_back(now_ms.load());
      if (failing) throw TavErrorException(TAV_ERROR_CONNECTION, "down");
      std::vector<CachedKey> keys;
      for (const std::string& kid : kids) {
        CachedKey key;
        key.has_kid = true;
        key.kid = kid;
        keys.push_back(key);
      }
      return CachedKeySet(std::move(keys));
    };
  }

  std::shared_ptr<const CachedKeySet> Keys(const std::string& kid) { return cache.KeysFor(kid, Service()); }
  size_t Fetches() {
    std::lock_guard<std::mutex> guard(lock);
    return fetch_times.size();
  }

  KeySetCache cache;
  std::atomic<long> now_ms{5000000};
  std::mutex lock;  // guards the fields below
  std::vector<std::string> kids{"a"};
  bool failing = false;
  std::vector<long> fetch_times;
};

TEST_F(KeySetCacheTest, KeptWithinTheAgeFetchedAfterIt) {
  std::shared_ptr<const CachedKeySet> first = Keys("a");
  EXPECT_EQ(Fetches(), 1u);
  now_ms += 9999;
  EXPECT_EQ(Keys("a"), first);
  EXPECT_EQ(Keys(""), first);
  EXPECT_EQ(Fetches(), 1u);
  now_ms += 1;
  EXPECT_NE(Keys("a"), first);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(KeySetCacheTest, NewKidRefetchesOnceAndPicksUpTheRotatedSet) {
  Keys("a");
  now_ms += 1500;
  kids = {"a", "b"};
  std::shared_ptr<const CachedKeySet> rotated = Keys("b");
  ASSERT_EQ(Fetches(), 2u);
  ASSERT_EQ(rotated->keys().size(), 2u);
  EXPECT_EQ(rotated->keys()[1].kid, "b");
  // The rotated set is the kept one now: both kids are served from it.
  EXPECT_EQ(Keys("b"), rotated);
  EXPECT_EQ(Keys("a"), rotated);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(KeySetCacheTest, FloodOfUnknownKidsFetchesAtMostOncePerSecond) {
  Keys("a");
  // Without the refetch a kid only just missing would wait out the whole age.
  for (int i = 1; i <= 50; ++i) {
    now_ms += 100;
    std::shared_ptr<const CachedKeySet> keys = Keys("kid-" + std::to_string(i));
    EXPECT_EQ(keys->keys().size(), 1u);
  }
  std::lock_guard<std::mutex> guard(lock);
  // Fetches at the start and then every full second of the five.
  EXPECT_EQ(fetch_times.size(), 6u);
  for (size_t i = 1; i < fetch_times.size(); ++i) EXPECT_GE(fetch_times[i] - fetch_times[i - 1], 1000) << i;
}

TEST_F(KeySetCacheTest, UnknownKidsDoNotQueueBehindARefetch) {
  std::shared_ptr<const CachedKeySet> kept = Keys("a");
  now_ms += 1000;
  std::promise<void> fetch_started, other_answered;
  std::future<void> answered = other_answered.get_future();
  bool answered_during_fetch = false;
  // The refetch for one unknown kid holds on until another unknown kid got its answer.
  std::thread refetch([&] {
    cache.KeysFor("b", [&] {
      fetch_started.set_value();
      answered_during_fetch = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      return CachedKeySet{};
    });
  });
  fetch_started.get_future().wait();
  EXPECT_EQ(cache.KeysFor("c", [&]() -> CachedKeySet { throw std::logic_error("second fetch"); }), kept);
  other_answered.set_value();
  refetch.join();
  EXPECT_TRUE(answered_during_fetch);
}

TEST_F(KeySetCacheTest, FailedFetchFailsTheCallAndKeepsTheSet) {
  std::shared_ptr<const CachedKeySet> kept = Keys("a");
  now_ms += 1000;
  failing = true;
  EXPECT_THROW(Keys("b"), TavErrorException);
  EXPECT_EQ(Keys("a"), kept);
  // The failed attempt counts for the limit too.
  EXPECT_EQ(Keys("b"), kept);
  EXPECT_EQ(Fetches(), 2u);
  now_ms += 10000;
  EXPECT_THROW(Keys("a"), TavErrorException);
  EXPECT_THROW(Keys("a"), TavErrorException);
  EXPECT_EQ(Fetches(), 4u);
}

TEST_F(KeySetCacheTest, GraceKeepsAStaleSetThroughFailedRefetches) {
  cache.SetGrace(5000);
  std::shared_ptr<const CachedKeySet> kept = Keys("a");
  tav_test::LogCapture log(1);
  failing = true;
  struct Step {
    long after_ms;  // since the set was fetched
    bool served;    // else the failure is thrown
    size_t fetches;
  };
  // Stale at 10000; refetched at most once a second; the grace ends at 15000.
  const Step steps[] = {{10000, true, 2}, {10500, true, 2}, {11000, true, 3}, {14999, true, 4}, {15000, false, 5}};
  const long fetched_at = now_ms;
  for (const Step& step : steps) {
    now_ms = fetched_at + step.after_ms;
    if (step.served) {
      EXPECT_EQ(Keys("a"), kept) << step.after_ms;
    } else {
      EXPECT_THROW(Keys("a"), TavErrorException) << step.after_ms;
    }
    EXPECT_EQ(Fetches(), step.fetches) << step.after_ms;
  }
  // One warning line for each failed refetch within the grace.
  EXPECT_EQ(log.Count("could not fetch the key set again"), 3u);

  // A refetch that succeeds replaces the set.
  failing = false;
  std::shared_ptr<const CachedKeySet> fresh = Keys("a");
  EXPECT_NE(fresh, kept);
  EXPECT_EQ(Keys("a"), fresh);
}

TEST_F(KeySetCacheTest, WithinTheGraceNoVerificationWaitsForARefetch) {
  cache.SetGrace(5000);
  std::shared_ptr<const CachedKeySet> kept = Keys("a");
  now_ms += 10000;
  std::promise<void> fetch_started, other_answered;
  std::future<void> answered = other_answered.get_future();
  bool answered_during_fetch = false;
  std::thread refetch([&] {
    cache.KeysFor("a", [&]() -> CachedKeySet {
      fetch_started.set_value();
      answered_during_fetch = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      throw TavErrorException(TAV_ERROR_CONNECTION, "down");
    });
  });
  fetch_started.get_future().wait();
  // Even once a second has gone by since the refetch began.
  now_ms += 2000;
  EXPECT_EQ(cache.KeysFor("a", [&]() -> CachedKeySet { throw std::logic_error("second fetch"); }), kept);
  other_answered.set_value();
  refetch.join();
  EXPECT_TRUE(answered_during_fetch);
}

TEST_F(KeySetCacheTest, AgeZeroKeepsNothing) {
  std::shared_ptr<const CachedKeySet> kept = Keys("a");
  cache.SetMaxAge(0);
  Keys("a");
  Keys("a");
  EXPECT_EQ(Fetches(), 3u);
  cache.SetMaxAge(10000);
  EXPECT_NE(Keys("a"), kept);
  EXPECT_EQ(Fetches(), 4u);
}

TEST_F(KeySetCacheTest, ThreadsShareOneFetch) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) found += Keys("a")->keys().front().kid == "a" ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 8 * 200);
  EXPECT_EQ(Fetches(), 1u);
}

}  // namespace

namespace {

TEST(LastKeySet, UnchangedTextIsParsedOnce) {
  LastKeySet last;
  const std::string one = R"({"keys":[{"kid":"a","kty":"RSA","n":"n1","e":"e1"}]})";
  const std::string two = R"({"keys":[{"kid":"b","kty":"RSA","n":"n2","e":"e2"}]})";
  auto first = last.Parse(one);
  EXPECT_EQ(last.Parse(one), first);
  auto second = last.Parse(two);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->front().kid, "b");
  // The earlier entries stay valid for whoever holds them.
  EXPECT_EQ(first->front().jwk.n, "n1");

  // A text that does not parse fails, with its error line, every time.
  tav_test::LogCapture log;
  EXPECT_THROW(last.Parse("nope"), TavErrorException);
  EXPECT_THROW(last.Parse("nope"), TavErrorException);
  EXPECT_EQ(log.Count("can't parse json 'nope'"), 2u);
  EXPECT_EQ(last.Parse(two), second);
}

}  // namespace

namespace {

// What choosing a key by its kid ended with: the key's place, or the failure's code (-1
// for the JSON reader's own failure on an element that is no object).
int ChoiceOf(const std::function<const CachedKey&()>& choose, const std::vector<CachedKey>& keys) {
  try {
    return static_cast<int>(&choose() - keys.data());
  } catch (const TavErrorException& e) {
    return 1000 + e.code;
  } catch (const std::runtime_error&) {
    return -1;
  }
}

// The index of a kept set chooses the key a search through the keys in order chooses, and
// fails where it fails: repeated kids, keys without one, and elements that are no object
// before or after the one chosen.
TEST(CachedKeySet, ChoosesAsASearchInOrderWould) {
  auto key = [](const char* kid, bool object = true) {
    CachedKey made;
    if (!object) made.not_object = "is<object>()";
    made.has_kid = kid != nullptr;
    if (kid != nullptr) made.kid = kid;
    return made;
  };
  const std::vector<std::vector<CachedKey>> sets = {
      {key("a"), key("b"), key("a")},  {key(nullptr), key("b")},    {key("a"), key(nullptr, false), key("b")},
      {key(nullptr, false), key("a")}, {key("a"), key("b", false)},
  };
  tav_test::LogCapture log;
  for (const std::vector<CachedKey>& keys : sets) {
    const CachedKeySet set(keys);
    for (const std::string kid : {"", "a", "b", "c"}) {
      const int searched = ChoiceOf([&]() -> const CachedKey& { return SelectKey(keys, kid); }, keys);
      const int indexed = ChoiceOf([&]() -> const CachedKey& { return set.Select(kid); }, set.keys());
      EXPECT_EQ(indexed, searched) << "kid '" << kid << "' of a set of " << keys.size();
      const bool carried = std::any_of(keys.begin(), keys.end(), [&](const CachedKey& k) {
        return k.not_object.empty() && k.has_kid && k.kid == kid;
      });
      EXPECT_EQ(set.Carries(kid), kid.empty() || carried) << kid;
    }
  }
}

}  // namespace

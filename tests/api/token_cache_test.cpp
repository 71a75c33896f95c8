#include "api/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client_handle.h"
#include "client/tav_client.h"
#include "codecs/base64.h"
#include "support/fake_connection.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::FakeConnection;
using tav_test::LogCapture;
using tav_test::MakeReply;

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A compact JWT with that payload; nothing here checks its signature.
std::string TokenWithPayload(const std::string& payload) {
  return Base64Url(R"({"alg":"RS256"})") + "." + Base64Url(payload) + ".c2lnbmF0dXJl";
}

// A gate the token endpoint can be held at: the test learns that a request arrived and
// lets it go on when it chooses.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Called by the endpoint.
  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  // False when they have not come within a minute, which only a hung call takes.
  bool AwaitArrivals(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return arrived_ >= count; });
  }

 private:
  std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  bool open_ = true;
  int arrived_ = 0;
};

// One change the token callback was told of.
struct Notice {
  std::thread::id thread;
  std::string scope;
  std::string token;
  long long expires_at_ms;
};

// Runs a call on that many threads at once and tells when some of them have finished. A
// test that ends early opens the gate, so that no caller is left held at it.
class Callers {
 public:
  Callers(int count, Gate& gate, std::function<std::string()> call) : gate_(gate) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, call] {
        std::string token = call();
        std::lock_guard<std::mutex> guard(lock_);
        tokens_.insert(token);
        finished_.notify_all();
      });
    }
  }
  ~Callers() {
    gate_.Open();
    for (std::thread& thread : threads_) thread.join();
  }
  // False when they have not finished within a minute, which only a hung call takes.
  bool AwaitFinished(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return finished_.wait_for(guard, std::chrono::minutes(1), [&] { return tokens_.size() >= count; });
  }
  // Every token, once all have finished.
  std::multiset<std::string> Tokens() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> guard(lock_);
    return tokens_;
  }

 private:
  Gate& gate_;
  std::vector<std::thread> threads_;
  std::mutex lock_;  // guards tokens_
  std::condition_variable finished_;
  std::multiset<std::string> tokens_;
};

// A service-backed client over a fake service whose "/idp/token" issues numbered tokens
// that expire `lifetime_ms` after the fake clock's now, with the jitter the test chooses.
class TokenCacheTest : public ::testing::Test {
 protected:
  TokenCacheTest() {
    connection = std::make_shared<FakeConnection>([this](const TavRequest& request) { return Answer(request); });
    handle.client = std::make_unique<TavClient>(connection);
    client().SetOAuth2Credentials("client-id", "client-secret");
    client().SetAccessToken(Issue());
    client().Tokens().SetClock([this] { return now_ms.load(); });
    client().Tokens().SetJitter([this](int64_t most) {
      jitter_bounds.push_back(most);
      return jitter_ms.load();
    });
  }

  TavClient& client() { return static_cast<TavClient&>(*handle.client); }

  std::string Issue() {
    const int serial = ++issued;
    if (!with_exp) return "opaque-token-" + std::to_string(serial);
    const double exp_s = static_cast<double>(now_ms.load() + lifetime_ms) / 1000;
    return TokenWithPayload(R"({"exp":)" + std::to_string(exp_s) + R"(,"n":)" + std::to_string(serial) + "}");
  }

  HttpReply Answer(const TavRequest& request) {
    if (request.path != "/idp/token") {
      if (unauthorized_pings.fetch_sub(1) > 0) return MakeReply(401, R"({"domain":"AGENT_CORE"})", true);
      return MakeReply(200, R"({"location":"http://127.0.0.1:1"})", true);
    }
    gate.Pass();
    if (failing) throw TavErrorException(TAV_ERROR_CONNECTION, "the service is away");
    return MakeReply(200, R"({"access_token":")" + Issue() + R"("})", true);
  }

  size_t TokenRequests() const {
    size_t count = 0;
    for (const TavRequest& request : connection->Requests()) count += request.path == "/idp/token";
    return count;
  }

  // tav_client_get_auth_token; the code of its failure, 0 on success.
  int Get(const char* scope, std::string* token, unsigned size = 4096) {
    std::vector<char> buffer(size == 0 ? 1 : size);
    unsigned required = 0;
    Error error(tav_client_get_auth_token(&handle, scope, buffer.data(), size, &required));
    if (error.ok()) token->assign(buffer.data());
    return error.code();
  }
  std::string Get(const char* scope = nullptr) {
    std::string token;
    const int code = Get(scope, &token);
    EXPECT_EQ(code, 0) << "scope " << (scope ? scope : "NULL");
    return token;
  }
  // The Authorization line of the latest request that was not for a token.
  std::string SentToken() {
    std::string line;
    for (const TavRequest& request : connection->Requests()) {
      if (request.path != "/idp/token" && !request.headers.empty()) line = request.headers.front();
    }
    return line.substr(line.find("Bearer ") + 7);
  }

  void TurnOn(unsigned refresh_before_ms) { EXPECT_TAV_OK(tav_client_set_token_cache(&handle, refresh_before_ms)); }

  // The time a token obtained now is due for a refresh with this lead and no jitter.
  int64_t DueAt(int64_t lead_ms) const { return now_ms.load() + lifetime_ms - lead_ms; }

  // Counts the calls that began to wait for another's refresh.
  void CountWaits() {
    client().Tokens().SetWaitHook([this] {
      std::lock_guard<std::mutex> guard(wait_lock);
      ++waits;
      waited.notify_all();
    });
  }
  // False when they have not begun within a minute.
  bool AwaitWaits(int count) {
    std::unique_lock<std::mutex> guard(wait_lock);
    return waited.wait_for(guard, std::chrono::minutes(1), [&] { return waits >= count; });
  }

  tav_test::SettingsReset settings;
  std::shared_ptr<FakeConnection> connection;
  tav_client handle;
  Gate gate;
  std::atomic<int64_t> now_ms{1'000'000'000'000};
  std::atomic<int64_t> jitter_ms{0};
  std::vector<int64_t> jitter_bounds;  // what the cache asked the random source for
  int64_t lifetime_ms = 10000;
  std::atomic<int> issued{0};
  std::atomic<bool> with_exp{true};
  std::atomic<bool> failing{false};
  std::atomic<int> unauthorized_pings{0};  // the next requests that are not for a token get a 401
  std::mutex wait_lock;                    // guards waits
  std::condition_variable waited;
  int waits = 0;
};

TEST_F(TokenCacheTest, OffByDefaultEveryCallAsks) {
  const std::string first = Get("t1");
  EXPECT_NE(Get("t1"), first);
  std::string unused;
  EXPECT_EQ(Get("t1", &unused, 0), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(TokenRequests(), 3u);
}

TEST_F(TokenCacheTest, KeptUntilTheRefreshLeadAndSizeProbesCostNothing) {
  TurnOn(1000);
  const int64_t due = DueAt(1000);
  const std::string t1 = Get("t1");
  std::string probed;
  EXPECT_EQ(Get("t1", &probed, 0), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get("t1"), t1);
  now_ms = due - 1;
  EXPECT_EQ(Get("t1"), t1);
  EXPECT_EQ(TokenRequests(), 1u);

  now_ms = due;
  const std::string t2 = Get("t1");
  EXPECT_NE(t2, t1);
  EXPECT_EQ(Get("t1"), t2);
  EXPECT_EQ(TokenRequests(), 2u);

  // NULL and "" are one scope, the client's own token, which is what its requests carry;
  // the token for "t1" is handed out only.
  const std::string own = Get(nullptr);
  EXPECT_EQ(Get(""), own);
  EXPECT_TAV_OK(tav_client_ping(&handle));
  EXPECT_EQ(SentToken(), own);
  EXPECT_EQ(TokenRequests(), 3u);
}

TEST_F(TokenCacheTest, TheOwnTokenIsRefreshedBeforeItExpiresWithoutA401) {
  TurnOn(2000);
  const std::string first = Get(nullptr);
  now_ms = DueAt(2000);
  EXPECT_TAV_OK(tav_client_ping(&handle));
  const std::string refreshed = SentToken();
  EXPECT_NE(refreshed, first);
  EXPECT_TAV_OK(tav_client_ping(&handle));
  EXPECT_EQ(SentToken(), refreshed);
  EXPECT_EQ(Get(nullptr), refreshed);
  EXPECT_EQ(TokenRequests(), 2u);
}

TEST_F(TokenCacheTest, GlobalTokensAreKeptPerScope) {
  TurnOn(1000);
  char first[4096], second[4096];
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_global_auth_token(&handle, "t1", first, sizeof first, &required));
  EXPECT_TAV_OK(tav_client_get_global_auth_token(&handle, "t1", second, sizeof second, &required));
  EXPECT_STREQ(first, second);
  EXPECT_NE(Get("t1"), first);  // the other kind of token for the same scope
  size_t exchanges = 0;
  for (const TavRequest& request : connection->Requests())
    exchanges += request.body.find("jwt-bearer") != std::string::npos;
  EXPECT_EQ(exchanges, 1u);
}

TEST_F(TokenCacheTest, JitterMovesTheRefreshEarlierByUpToATenthOfTheLifetime) {
  TurnOn(1000);
  struct Case {
    int64_t drawn;
    int64_t earlier_ms;  // than the lead alone
  };
  // What the random source answers is kept within 0 and a tenth of the lifetime.
  const Case cases[] = {{0, 0}, {400, 400}, {1000, 1000}, {50000, 1000}, {-5, 0}};
  int scope = 0;
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(scope++);
    jitter_ms = c.drawn;
    const int64_t due = DueAt(1000) - c.earlier_ms;
    const size_t before = TokenRequests();
    const std::string token = Get(name.c_str());
    EXPECT_EQ(jitter_bounds.back(), lifetime_ms / 10) << name;
    now_ms = due - 1;
    EXPECT_EQ(Get(name.c_str()), token) << name;
    now_ms = due;
    EXPECT_NE(Get(name.c_str()), token) << name;
    EXPECT_EQ(TokenRequests(), before + 2) << name;
  }
}

TEST(TokenCacheJitter, TheRandomSourceStaysWithinATenthOfTheLifetime) {
  int64_t now_ms = 1'000'000'000'000;
  // Tokens here are their expiry in decimal.
  TokenCache cache([](const std::string& token) { return token; },
                   [](const std::string& token) {
                     return token.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(token));
                   });
  cache.SetClock([&] { return now_ms; });
  cache.SetRefreshBefore(1000, "");
  int obtained = 0;
  const auto token_for_ten_seconds = [&] {
    ++obtained;
    return std::to_string(now_ms + 10000);
  };
  const int scopes = static_cast<int>(TokenCache::kMaxEntries) - 1;
  for (int i = 0; i < scopes; ++i)
    cache.Get(TokenKind::kScoped, std::to_string(i), TokenCache::Use::kHandOut, 0, token_for_ten_seconds);
  const int64_t start_ms = now_ms;
  // More than the lead and the largest jitter left: none refreshes; the lead alone: all do.
  now_ms = start_ms + 7999;
  for (int i = 0; i < scopes; ++i)
    cache.Get(TokenKind::kScoped, std::to_string(i), TokenCache::Use::kHandOut, 0, token_for_ten_seconds);
  EXPECT_EQ(obtained, scopes);
  now_ms = start_ms + 9000;
  for (int i = 0; i < scopes; ++i)
    cache.Get(TokenKind::kScoped, std::to_string(i), TokenCache::Use::kHandOut, 0, token_for_ten_seconds);
  EXPECT_EQ(obtained, 2 * scopes);
}

TEST_F(TokenCacheTest, OneCallerRefreshesWhileTheOthersAreServedOrWaitInTheLastSecond) {
  TurnOn(3000);
  CountWaits();
  const std::string t1 = Get("t1");
  const int64_t t1_issued = now_ms;

  // Due with more than a second left: the seven that do not refresh get t1 while the one
  // that does is held at the service.
  now_ms = t1_issued + lifetime_ms - 2500;
  gate.Close();
  Callers due(8, gate, [this] { return Get("t1"); });
  ASSERT_TRUE(gate.AwaitArrivals(2));
  ASSERT_TRUE(due.AwaitFinished(7)) << "callers waited for the refresh with more than a second left";
  const int64_t t2_issued = now_ms;
  gate.Open();
  std::multiset<std::string> tokens = due.Tokens();
  EXPECT_EQ(tokens.count(t1), 7u);
  EXPECT_EQ(TokenRequests(), 2u);
  {
    std::lock_guard<std::mutex> guard(wait_lock);
    EXPECT_EQ(waits, 0);
  }
  const std::string t2 = *std::find_if(tokens.begin(), tokens.end(), [&](const std::string& t) { return t != t1; });

  // In its last second the token is no longer handed out: the seven wait for the new one.
  now_ms = t2_issued + lifetime_ms - 500;
  gate.Close();
  Callers last_second(8, gate, [this] { return Get("t1"); });
  ASSERT_TRUE(gate.AwaitArrivals(3));
  ASSERT_TRUE(AwaitWaits(7)) << "callers did not wait for the refresh";
  gate.Open();
  tokens = last_second.Tokens();
  EXPECT_EQ(tokens.size(), 8u);
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
  EXPECT_EQ(tokens.count(t2), 0u);
  EXPECT_EQ(TokenRequests(), 3u);
}

TEST_F(TokenCacheTest, AFailedRefreshServesTheKeptTokenUntilItsExpAndWarnsOnce) {
  TurnOn(3000);
  const int64_t issued_at = now_ms;
  const std::string t1 = Get("t1");
  LogCapture log(1);
  failing = true;
  struct Step {
    int64_t at_ms;  // after issue
    int code;
    size_t token_requests;
  };
  // Due at 7000; the next attempt a second after a failed one; expired at 10000.
  const Step steps[] = {{7000, 0, 2}, {7500, 0, 2}, {8000, 0, 3}, {9999, 0, 4}, {10000, TAV_ERROR_CONNECTION, 5}};
  for (const Step& step : steps) {
    now_ms = issued_at + step.at_ms;
    std::string token;
    EXPECT_EQ(Get("t1", &token), step.code) << step.at_ms;
    if (step.code == 0) {
      EXPECT_EQ(token, t1) << step.at_ms;
    }
    EXPECT_EQ(TokenRequests(), step.token_requests) << step.at_ms;
  }
  EXPECT_EQ(log.Count("could not refresh the token for scope 't1'"), 1u);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(t1), std::string::npos) << line;

  // Back again: a new token, and the next outage is reported anew.
  failing = false;
  const std::string t2 = Get("t1");
  EXPECT_NE(t2, t1);
  failing = true;
  now_ms = now_ms + 7000;
  EXPECT_EQ(Get("t1"), t2);
  EXPECT_EQ(log.Count("could not refresh the token for scope 't1'"), 2u);
}

TEST_F(TokenCacheTest, ATokenWithoutExpIsHandedOutAndAskedForAgain) {
  with_exp = false;
  client().SetAccessToken(Issue());
  TurnOn(1000);
  const std::string own = client().GetAccessToken();
  EXPECT_NE(Get("t1"), Get("t1"));
  // The client's own token is sent as it is; handed out, it is asked for again each time.
  EXPECT_TAV_OK(tav_client_ping(&handle));
  EXPECT_TAV_OK(tav_client_ping(&handle));
  EXPECT_EQ(SentToken(), own);
  EXPECT_NE(Get(nullptr), Get(nullptr));
  EXPECT_EQ(TokenRequests(), 4u);
}

TEST_F(TokenCacheTest, TheLastSecondsWaitEndsWithAnAbortOrTheBudget) {
  TurnOn(1000);
  CountWaits();
  const int64_t issued_at = now_ms;
  const std::string t1 = Get("t1");
  now_ms = issued_at + lifetime_ms - 500;
  gate.Close();
  Callers refresher(1, gate, [this] { return Get("t1"); });
  ASSERT_TRUE(gate.AwaitArrivals(2));

  std::future<int> aborted = std::async(std::launch::async, [this] {
    std::string token;
    return Get("t1", &token);
  });
  ASSERT_TRUE(AwaitWaits(1)) << "callers did not wait for the refresh";
  EXPECT_TAV_OK(tav_client_abort_all(&handle));
  EXPECT_EQ(aborted.get(), TAV_ERROR_ABORTED);

  // A call that starts after the abort waits again, and gets the new token.
  Callers later(1, gate, [this] { return Get("t1"); });
  ASSERT_TRUE(AwaitWaits(2)) << "callers did not wait for the refresh";

  // The budget of the policy in force ends a wait: with the kept token while it lives,
  // with code 3 once it has expired.
  EXPECT_TAV_OK(tav_client_set_retry_policy(&handle, 1, nullptr, nullptr));
  EXPECT_EQ(Get("t1"), t1);
  now_ms = issued_at + lifetime_ms;
  std::string token;
  EXPECT_EQ(Get("t1", &token), TAV_ERROR_CONNECTION);

  gate.Open();
  const std::string t2 = *refresher.Tokens().begin();
  EXPECT_NE(t2, t1);
  EXPECT_EQ(*later.Tokens().begin(), t2);
  EXPECT_EQ(TokenRequests(), 2u);
}

std::vector<Notice> g_notices;
std::mutex g_notices_lock;  // guards g_notices

void RecordNotice(void* user_data, const char* scope, const char* token, long long expires_at_ms) {
  {
    std::lock_guard<std::mutex> guard(g_notices_lock);
    g_notices.push_back({std::this_thread::get_id(), scope, token, expires_at_ms});
  }
  // The callback may call the library on the same client: it runs outside its locks.
  if (std::string(scope) == "t1" && user_data != nullptr) {
    char nested[4096];
    unsigned required = 0;
    EXPECT_TAV_OK(
        tav_client_get_auth_token(static_cast<tav_client_t*>(user_data), "nested", nested, sizeof nested, &required));
  }
}

TEST_F(TokenCacheTest, TheCallbackHearsOfEachKeptTokenInOrderOnItsThread) {
  {
    std::lock_guard<std::mutex> guard(g_notices_lock);
    g_notices.clear();
  }
  TurnOn(1000);
  const int64_t issued_at = now_ms;
  EXPECT_TAV_OK(tav_client_set_token_callback(&handle, RecordNotice, &handle));
  const std::string t1 = Get("t1");
  EXPECT_EQ(Get("t1"), t1);  // no change, no notice
  std::string own;
  std::thread::id own_thread;
  std::thread([&] {
    own = Get(nullptr);
    own_thread = std::this_thread::get_id();
  }).join();
  char global[4096];
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_global_auth_token(&handle, "t1", global, sizeof global, &required));

  // One call, two changes of the own token: refreshed as due, then again after a 401.
  now_ms = DueAt(1000) + 10;
  unauthorized_pings = 1;
  EXPECT_TAV_OK(tav_client_ping(&handle));
  const std::string after_401 = SentToken();

  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> guard(g_notices_lock);
    notices = g_notices;
  }
  ASSERT_EQ(notices.size(), 5u);
  const std::thread::id self = std::this_thread::get_id();
  EXPECT_EQ(notices[0].scope, "t1");
  EXPECT_EQ(notices[0].token, t1);
  EXPECT_EQ(notices[0].expires_at_ms, issued_at + lifetime_ms);
  EXPECT_EQ(notices[0].thread, self);
  EXPECT_EQ(notices[1].scope, "nested");
  EXPECT_EQ(notices[1].thread, self);
  EXPECT_EQ(notices[2].scope, "");
  EXPECT_EQ(notices[2].token, own);
  EXPECT_EQ(notices[2].thread, own_thread);
  EXPECT_EQ(notices[3].scope, "");
  EXPECT_EQ(notices[4].scope, "");
  EXPECT_NE(notices[3].token, notices[4].token);
  EXPECT_EQ(notices[4].token, after_401);

  // NULL clears it.
  EXPECT_TAV_OK(tav_client_set_token_callback(&handle, nullptr, nullptr));
  Get("t2");
  std::lock_guard<std::mutex> guard(g_notices_lock);
  EXPECT_EQ(g_notices.size(), 5u);
}

TEST_F(TokenCacheTest, AtMost64AreKeptAndNewCredentialsDropTheScopedOnes) {
  TurnOn(1000);
  const std::string own = Get(nullptr);
  std::vector<std::string> tokens;
  // Uses a millisecond apart: the cache tells them apart by their time.
  for (int i = 0; i < 64; ++i) {
    ++now_ms;
    tokens.push_back(Get(("s" + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(TokenRequests(), 65u);
  // The own token and the newest scopes stayed; "s0", used longest ago, made room.
  ++now_ms;
  EXPECT_EQ(Get(nullptr), own);
  EXPECT_EQ(Get("s63"), tokens[63]);
  EXPECT_EQ(TokenRequests(), 65u);
  EXPECT_NE(Get("s0"), tokens[0]);
  EXPECT_EQ(TokenRequests(), 66u);

  client().SetOAuth2Credentials("client-id-2", "client-secret-2");
  EXPECT_NE(Get("s63"), tokens[63]);
  EXPECT_EQ(Get(nullptr), own);
  EXPECT_EQ(TokenRequests(), 67u);
}

}  // namespace

/*
 * Drives TavClient against scripted connections and checks which requests it sends, which errors
 * reach its caller and how long it keeps trying. In the fixture tests a handler answers each
 * request in the sender's thread while the connection records it, and the assertions then read the
 * record in the order of sending. Time in the retry tests mostly comes from a fake clock, so
 * budgets of many seconds are spent without real waiting. Tests with several threads use promises
 * and condition variables to fix the order of events. The last two tests replace the fake
 * connection with a simulated agent on real sockets.
 */
#include "client/tav_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "api/exchange_budget.h"
#include "support/agent_sim.h"
#include "support/failure_of.h"
#include "support/fake_connection.h"
#include "support/fake_retry_clock.h"
#include "support/tav_test.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::FakeConnection;
using tav_test::MakeReply;

// The form body expected when the credentials came from the registration reply. The id and the
// secret must match the ones the fake handlers issue.
const char kTokenGrant[] = "grant_type=client_credentials&client_id=id-1&client_secret=secret-1";

using tav_test::FailureOf;

// Returns copies in the order of sending. The path has to match exactly, so requests to other
// paths below the same prefix are left out.
std::vector<TavRequest> RequestsTo(const FakeConnection& connection, const std::string& path) {
  std::vector<TavRequest> found;
  for (const TavRequest& request : connection.Requests()) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

// A client over a fake service whose identity provider issues "id-1"/"secret-1" and numbered
// tokens; every other path answers through `service`, by default with 200. Its retry loops
// wait on a clock that moves on at once.
class TavClientTest : public ::testing::Test {
 protected:
  TavClientTest() {
    tav_set_reconnection_policy(200, nullptr, nullptr);
    client_.SetRetryPolicy(200, nullptr, nullptr);
    // The handler reads members that are declared after the connection. That works because the
    // constructor's body runs once all members exist, and no request is sent before then.
    connection_->SetHandler([this](const TavRequest& request) {
      if (request.path == "/idp/clients") return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
      if (request.path == "/idp/token") {
        // The counter is raised before use, so the first token is token-1. A test can tell from
        // the number whether a token was fetched again.
        return MakeReply(200, R"({"access_token":"token-)" + std::to_string(++tokens_issued_) + "\"}");
      }
      std::function<HttpReply(const TavRequest&)> service;
      {
        // The function is copied under the lock and called after the lock is released. A service
        // that blocks, or that calls SetService itself, would otherwise hold up other requests or
        // deadlock.
        std::lock_guard<std::mutex> guard(service_lock_);
        service = service_;
      }
      return service ? service(request) : MakeReply(200, "{}");
    });
  }

  // Takes effect from the next request that reaches the handler; one already being answered keeps
  // the copy it took. Passing nullptr stores an empty function, which brings back the default
  // reply of 200 with an empty object.
  void SetService(std::function<HttpReply(const TavRequest&)> service) {
    std::lock_guard<std::mutex> guard(service_lock_);
    service_ = std::move(service);
  }

  tav_test::SettingsReset settings_;
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  tav_test::FakeRetryClock clock_;
  // Must stay below connection_ and clock_: members are built in the order of declaration, and
  // this initializer uses both. Destruction runs the other way, so the client goes before the
  // clock it refers to.
  TavClient client_{connection_, clock_};
  std::atomic<int> tokens_issued_{0};
  std::mutex service_lock_;  // guards service_
  std::function<HttpReply(const TavRequest&)> service_;
};

TEST_F(TavClientTest, ConnectMethodsRegisterTheClientAndFetchTheFirstToken) {
  // One row for each way of logging in. The expected login appears on the registration request in
  // just one form: the sso flag, user and password, or a bearer header.
  struct Case {
    const char* name;
    std::function<void(TavClient&)> connect;
    ConnectMethod method;
    bool sso;
    std::string user, password;
    std::vector<std::string> headers;
  } cases[] = {
      {"sso", [](TavClient& c) { c.ConnectSSO(); }, ConnectMethod::Sso, true, "", "", {}},
      {"basic", [](TavClient& c) { c.ConnectBasic("bob", "pa:ss"); }, ConnectMethod::Basic, false, "bob", "pa:ss", {}},
      {"token",
       [](TavClient& c) { c.ConnectToken("user-token"); },
       ConnectMethod::Token,
       false,
       "",
       "",
       {"Authorization: Bearer user-token"}},
  };
  for (const Case& c : cases) {
    auto connection = std::make_shared<FakeConnection>([](const TavRequest& request) {
      if (request.path == "/idp/clients") return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
      return MakeReply(200, R"({"access_token":"first"})");
    });
    TavClient client(connection);
    c.connect(client);

    const std::vector<TavRequest> sent = connection->Requests();
    // An assertion that ends the test, because the lines below index both requests. The first
    // registers the client with the user's login; the second carries no header and no sso flag,
    // since the registered id and secret travel in its form body.
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].method, "POST") << c.name;
    EXPECT_EQ(sent[0].path, "/idp/clients") << c.name;
    EXPECT_EQ(sent[0].body, "") << c.name;
    EXPECT_EQ(sent[0].sso, c.sso) << c.name;
    EXPECT_EQ(sent[0].user, c.user) << c.name;
    EXPECT_EQ(sent[0].password, c.password) << c.name;
    EXPECT_EQ(sent[0].headers, c.headers) << c.name;
    EXPECT_EQ(sent[1].method, "POST") << c.name;
    EXPECT_EQ(sent[1].path, "/idp/token") << c.name;
    EXPECT_EQ(sent[1].body, kTokenGrant) << c.name;
    EXPECT_TRUE(sent[1].headers.empty()) << c.name;
    EXPECT_FALSE(sent[1].sso) << c.name;

    EXPECT_EQ(client.GetConnectMethod(), c.method) << c.name;
    // The access token is the one the identity provider issued, also for the token method:
    // "user-token" serves for the registration, after which "first" takes its place.
    EXPECT_EQ(client.GetAccessToken(), "first") << c.name;
    EXPECT_EQ(client.GetOAuth2Credentials().client_id, "id-1") << c.name;
    EXPECT_EQ(client.GetOAuth2Credentials().client_secret, "secret-1") << c.name;
  }
}

// With credentials given there is nothing to register, so a single request goes out and
// /idp/clients is not called. The client must also keep the given pair, because a later token
// refresh or reconnection needs it.
TEST_F(TavClientTest, ConnectOAuth2AsksOnlyForATokenWithTheGivenCredentials) {
  client_.ConnectOAuth2("my-id", "my-secret");
  const std::vector<TavRequest> sent = connection_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/idp/token");
  EXPECT_EQ(sent[0].body, "grant_type=client_credentials&client_id=my-id&client_secret=my-secret");
  EXPECT_EQ(client_.GetConnectMethod(), ConnectMethod::OAuth2);
  EXPECT_EQ(client_.GetAccessToken(), "token-1");
  EXPECT_EQ(client_.GetOAuth2Credentials().client_id, "my-id");
  EXPECT_EQ(client_.GetOAuth2Credentials().client_secret, "my-secret");
}

TEST_F(TavClientTest, TokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
  // The token becomes part of a header line, where a carriage return and line feed would end that
  // line and begin another header. The refusal has to come before the first request and must leave
  // the connect method at None.
  EXPECT_EQ(FailureOf([&] { client_.ConnectToken("abc\r\nX-Evil: 1"); }).code, TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(connection_->Requests().empty());
  EXPECT_EQ(client_.GetConnectMethod(), ConnectMethod::None);
}

TEST_F(TavClientTest, PingSendsTheCurrentToken) {
  client_.ConnectSSO();
  client_.Ping();
  const std::vector<TavRequest> pings = RequestsTo(*connection_, "/api/agent/v1/status");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].headers, std::vector<std::string>{"Authorization: Bearer token-1"});
  EXPECT_FALSE(pings[0].sso);
}

TEST_F(TavClientTest, OperationsWithoutAConnectionFail) {
  TavClient unconnected(nullptr);
  const TavErrorException e = FailureOf([&] { unconnected.Ping(); });
  EXPECT_EQ(e.code, TAV_ERROR_CONNECTION);
  EXPECT_EQ(e.description, "client is not connected");
  unconnected.AbortAll();  // nothing to abort, nothing fails
}

TEST_F(TavClientTest, RejectedTokenIsRefreshedOnceForOneMoreAttempt) {
  // Both runs expect the same three requests: the ping, a token fetch and the ping again. In the
  // second run the fresh token is rejected too, and the 401 must then reach the caller instead of
  // starting another refresh.
  for (bool new_token_accepted : {true, false}) {
    auto connection = std::make_shared<FakeConnection>();
    TavClient client(connection);
    // Credentials and token are set directly, without a connect method. The credentials are what
    // makes the refresh possible; "stale" is the token that the handler rejects.
    client.SetOAuth2Credentials("id-1", "secret-1");
    client.SetAccessToken("stale");
    connection->SetHandler([&](const TavRequest& request) {
      if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"fresh"})");
      if (new_token_accepted && request.headers[0] == "Authorization: Bearer fresh") return MakeReply(200);
      return MakeReply(401, R"({"domain":"ACCESS"})", true);
    });
    tav_test::LogCapture log(1);
    if (new_token_accepted) {
      EXPECT_NO_THROW(client.Ping());
    } else {
      const TavErrorException e = FailureOf([&] { client.Ping(); });
      EXPECT_EQ(e.code, TAV_ERROR_CREDENTIALS);
      EXPECT_EQ(e.http_status, 401);
    }
    std::vector<std::string> paths;
    for (const TavRequest& request : connection->Requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/agent/v1/status", "/idp/token", "/api/agent/v1/status"}));
    EXPECT_EQ(log.Count("level=warn; message=refreshing token and try one more time..."), 1u);
  }
}

TEST_F(TavClientTest, BasicLoginRejectedByTheServiceFailsWithIncorrectCredentials) {
  SetService(nullptr);
  // Replaces the whole handler of the fixture, so that the registration request itself is answered
  // with 401. The error reports status 0 and a text of its own in place of the reply's 401, and
  // the single request shows that a wrong password is neither retried nor followed by a token
  // fetch.
  connection_->SetHandler([](const TavRequest&) { return MakeReply(401, R"({"domain":"AGENT_CORE"})", true); });
  const TavErrorException e = FailureOf([&] { client_.ConnectBasic("bob", "wrong"); });
  EXPECT_EQ(e.code, TAV_ERROR_CREDENTIALS);
  EXPECT_EQ(e.http_status, 0);
  EXPECT_EQ(e.description, "Incorrect credentials");
  EXPECT_EQ(connection_->Requests().size(), 1u);
  EXPECT_EQ(client_.GetConnectMethod(), ConnectMethod::None);
}

TEST_F(TavClientTest, ConnectionErrorOfATokenClientRenewsTheLocationOnly) {
  client_.ConnectToken("user-token");
  const size_t sent_while_connecting = connection_->Requests().size();
  // The value is compared before it is lowered: the first request sees 1 and fails, the next sees
  // 0 and succeeds. Later ones see negative numbers and succeed as well.
  std::atomic<int> failures{1};
  SetService([&](const TavRequest&) -> HttpReply {
    if (failures-- > 0) throw TavErrorException(TAV_ERROR_CONNECTION, "refused");
    return MakeReply(200);
  });
  tav_test::LogCapture log(1);
  client_.Ping();
  EXPECT_EQ(connection_->refresh_count(), 1);
  EXPECT_EQ(RequestsTo(*connection_, "/idp/token").size(), 1u);
  // Connecting sent two requests, and the failed ping and its repeat add two, which makes four.
  // The single token request counted above is the one from connecting, so the reconnection itself
  // sent nothing to the identity provider.
  EXPECT_EQ(connection_->Requests().size(), sent_while_connecting + 2);
  EXPECT_EQ(log.Count("failed to perform request: connection error. \n\tError Code: 3"), 1u);
  EXPECT_EQ(log.Count("level=warn; message=reconnecting to velnor..."), 1u);
}

TEST_F(TavClientTest, ConnectionErrorOfAnUnconnectedClientIsRetriedWithoutReconnecting) {
  SetService([](const TavRequest&) -> HttpReply { throw TavErrorException(TAV_ERROR_CONNECTION, "refused"); });
  tav_test::LogCapture log(1);
  EXPECT_EQ(FailureOf([&] { client_.Ping(); }).code, TAV_ERROR_CONNECTION);
  // One wait of the whole budget, then the second failure is final.
  EXPECT_EQ(clock_.Waits(), std::vector<int64_t>{200});
  EXPECT_EQ(connection_->Requests().size(), 2u);
  EXPECT_EQ(connection_->refresh_count(), 0);
  // Logged after each of the two failures, the final one included. The refresh count of 0 shows
  // that the retry path checks for a connect method before it touches the location, unlike an
  // explicit Reconnect in the next test.
  EXPECT_EQ(log.Count("couldn't reconnect because client is still not connected"), 2u);
}

TEST_F(TavClientTest, ReconnectOfAnUnconnectedClientRefreshesTheLocationThenFails) {
  const TavErrorException e = FailureOf([&] { client_.Reconnect(); });
  EXPECT_EQ(e.code, TAV_ERROR_INTERNAL);
  EXPECT_EQ(e.description, "reconnection for not connected client is impossible");
  EXPECT_EQ(connection_->refresh_count(), 1);
  // The flag is cleared: the next attempt gets as far again.
  EXPECT_EQ(FailureOf([&] { client_.Reconnect(); }).description, "reconnection for not connected client is impossible");
}

// Compares what Reconnect sends with what the connect method sent. A token client is the
// exception: it keeps its token and sends nothing, so its list of repeated paths is empty.
TEST_F(TavClientTest, ReconnectRunsTheConnectMethodAgain) {
  struct Case {
    const char* name;
    std::function<void(TavClient&)> connect;
    std::vector<std::string> paths_again;
  } cases[] = {
      {"sso", [](TavClient& c) { c.ConnectSSO(); }, {"/idp/clients", "/idp/token"}},
      {"basic", [](TavClient& c) { c.ConnectBasic("bob", "pw"); }, {"/idp/clients", "/idp/token"}},
      {"token", [](TavClient& c) { c.ConnectToken("user-token"); }, {}},
      {"oauth2", [](TavClient& c) { c.ConnectOAuth2("my-id", "my-secret"); }, {"/idp/token"}},
      // The caller's pair is gone by then: the client signs with the copy it kept.
      {"keypair",
       [](TavClient& c) {
         KeyPairPtr own = tav_test::FixedKeyPair("unit");
         c.ConnectKeyPair(own.get());
       },
       {"/idp/clients", "/idp/token"}},
  };
  for (const Case& c : cases) {
    auto connection = std::make_shared<FakeConnection>([](const TavRequest& request) {
      if (request.path == "/idp/clients") return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
      return MakeReply(200, R"({"access_token":"token"})");
    });
    TavClient client(connection);
    c.connect(client);
    const std::vector<TavRequest> first = connection->Requests();
    client.Reconnect();
    const std::vector<TavRequest> all = connection->Requests();
    std::vector<std::string> paths_again;
    // Entry i of the full record is paired with entry i minus first.size() of the first connect.
    // With sso the first connect sends two requests, so entries 2 and 3 are compared with 0 and 1.
    // For the token client both records have the same length and the loop body does not run.
    for (size_t i = first.size(); i < all.size(); ++i) {
      paths_again.push_back(all[i].path);
      // The same request as the first time: same credentials, same form.
      EXPECT_EQ(all[i].body, first[i - first.size()].body) << c.name;
      EXPECT_EQ(all[i].user, first[i - first.size()].user) << c.name;
      EXPECT_EQ(all[i].password, first[i - first.size()].password) << c.name;
      EXPECT_EQ(all[i].sso, first[i - first.size()].sso) << c.name;
    }
    EXPECT_EQ(paths_again, c.paths_again) << c.name;
    EXPECT_EQ(connection->refresh_count(), 1) << c.name;
  }
}

// A service away for a moment: the first `callers` requests other than the identity
// provider's are all in flight before each of them fails with a connection error, and the
// location refresh waits until the test lets it go on (and then fails if told to).
class OutageConnection : public FakeConnection {
 public:
  // The base class receives the lambda before the fields of this class exist, so it must not be
  // called until construction has ended.
  explicit OutageConnection(int callers)
      : FakeConnection([this](const TavRequest& request) { return Answer(request); }), callers_(callers) {}

  void RefreshLocation() override {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate makes the order irrelevant: if Release came first, the wait ends at once. The
    // limit of 60 seconds keeps a broken test from hanging for good. The base method runs before
    // the failure is thrown, so a failed refresh is counted too.
    changed_.wait_for(guard, std::chrono::seconds(60), [this] { return released_; });
    guard.unlock();
    FakeConnection::RefreshLocation();
    if (fail_refresh_) throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "no location");
  }
  void Release(bool fail_refresh) {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    fail_refresh_ = fail_refresh;
    changed_.notify_all();
  }

 private:
  // Identity provider requests return before the counter, so connecting is not part of the outage.
  // The counter is never lowered: with two callers, requests 1 and 2 wait for each other and both
  // fail, while request 3, the first retry, gets 200. Without that meeting point one thread could
  // finish reconnecting before the other had failed.
  HttpReply Answer(const TavRequest& request) {
    if (request.path == "/idp/clients") return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
    if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"token"})");
    std::unique_lock<std::mutex> guard(lock_);
    if (++in_flight_ > callers_) return MakeReply(200);
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(60), [this] { return in_flight_ >= callers_; });
    throw TavErrorException(TAV_ERROR_CONNECTION, "refused");
  }

  const int callers_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  int in_flight_ = 0;
  bool released_ = false;
  bool fail_refresh_ = false;
};

// Pings from `callers` threads at once through an outage; the results once the location
// refresh has been let go, failing or not.
std::vector<TavErrorException> PingsThroughAnOutage(int callers, bool fail_refresh, int& refreshes,
                                                    const std::function<void(TavClient&)>& connect) {
  auto connection = std::make_shared<OutageConnection>(callers);
  tav_test::FakeRetryClock clock;
  TavClient client(connection, clock);
  // The threads share the clock, so each one's wait moves the others' time on too: the
  // budget leaves room for all of them.
  client.SetRetryPolicy(60000, nullptr, nullptr);
  connect(client);

  tav_test::LogCapture log(1);
  // Declared after the client that the threads use by reference. Futures from std::async wait for
  // their thread when destroyed, so the threads end before the client does, even if this function
  // is left early.
  std::vector<std::future<TavErrorException>> pings;
  for (int i = 0; i < callers; ++i) {
    pings.push_back(std::async(std::launch::async, [&] {
      try {
        client.Ping();
      } catch (const TavErrorException& e) {
        return e;
      }
      // An error object with code TAV_OK stands for success, so that both outcomes fit into one
      // list of results.
      return TavErrorException(TAV_OK, "");
    }));
  }
  // Every thread has met its connection error before the reconnection may end.
  EXPECT_TRUE(log.Await("reconnecting to velnor...", callers));
  connection->Release(fail_refresh);
  std::vector<TavErrorException> results;
  for (auto& ping : pings) results.push_back(ping.get());
  // Read after each result has been collected; until then a thread could still be refreshing the
  // location.
  refreshes = connection->refresh_count();
  return results;
}

const std::function<void(TavClient&)> kConnectWithToken = [](TavClient& c) { c.ConnectToken("user-token"); };

TEST_F(TavClientTest, CallersThatFailDuringAReconnectionWaitForItAndRetry) {
  // With basic login the reconnecting thread reads and rewrites the saved credentials, which
  // take no lock: the waiting callers must not touch them (the thread sanitizer watches).
  const std::pair<const char*, std::function<void(TavClient&)>> connects[] = {
      {"token", kConnectWithToken},
      {"basic", [](TavClient& c) { c.ConnectBasic("bob", "pw"); }},
  };
  for (const auto& [name, connect] : connects) {
    int refreshes = 0;
    for (const TavErrorException& e : PingsThroughAnOutage(8, false, refreshes, connect)) {
      EXPECT_EQ(e.code, TAV_OK) << name << ": " << e.what();
    }
    EXPECT_EQ(refreshes, 1) << name;
  }
}

// With two callers, one runs the reconnection and gets its error, "no location". The other one
// waited, tries again regardless of that failure and is answered with 200 as the third request.
// One failure, one success and one refresh show that the waiting caller neither inherits the error
// nor starts a second reconnection here.
TEST_F(TavClientTest, AFailedReconnectionReachesOnlyTheCallerThatRanIt) {
  int refreshes = 0, failed = 0, succeeded = 0;
  for (const TavErrorException& e : PingsThroughAnOutage(2, true, refreshes, kConnectWithToken)) {
    if (e.code == TAV_OK) ++succeeded;
    if (e.code == TAV_ERROR_BAD_RESPONSE && e.description == "no location") ++failed;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(refreshes, 1);
}

// The first request fails and its thread reconnects, hanging in the location refresh until
// released; the second one takes the whole budget of its caller and fails too.
class HangingReconnection : public FakeConnection {
 public:
  explicit HangingReconnection(tav_test::FakeRetryClock& clock)
      : FakeConnection([this, &clock](const TavRequest& request) {
          if (request.path == "/idp/clients") {
            return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
          }
          if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"token"})");
          if (!armed_) return MakeReply(200);
          // The number is taken once and kept, since two threads send requests and a second read
          // of the counter could see the other one's. Request 1 fails at once, request 2 first
          // moves the shared clock by 1000 ms, and later ones succeed.
          const int number = ++requests_;
          if (number == 2) clock.Advance(1000);
          if (number <= 2) throw TavErrorException(TAV_ERROR_CONNECTION, "refused");
          return MakeReply(200);
        }) {}

  // Works for one refresh per object: a promise takes one value and hands out one future, and a
  // second use throws. The first promise tells the test that the refresh has begun, the second
  // keeps it hanging until the test lets go.
  void RefreshLocation() override {
    refreshing_.set_value();
    release_.get_future().wait();
    FakeConnection::RefreshLocation();
  }
  std::promise<void> refreshing_, release_;
  std::atomic<bool> armed_{false};  // counts from the first request after connecting

 private:
  std::atomic<int> requests_{0};
};

TEST_F(TavClientTest, WaitForAnotherThreadsReconnectionEndsWithTheCallersBudget) {
  tav_test::FakeRetryClock clock;
  auto connection = std::make_shared<HangingReconnection>(clock);
  TavClient client(connection, clock);
  client.SetRetryPolicy(1000, nullptr, nullptr);
  kConnectWithToken(client);
  connection->armed_ = true;
  auto reconnecting = std::async(std::launch::async, [&] {
    try {
      client.Ping();
    } catch (const TavErrorException&) {
    }
  });
  // The second ping may start only when the first thread is inside the refresh. Otherwise the
  // second thread could become the one that reconnects, or send request 1 itself.
  connection->refreshing_.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] { return FailureOf([&] { client.Ping(); }); });
  // The result is noted first, then the refresh is released, and only then is it asserted. If the
  // assertion came before the release, a failure would leave the test while the first thread still
  // hangs, and the destructor of its future would wait forever.
  const bool ended = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  connection->release_.set_value();
  ASSERT_TRUE(ended) << "waited for the other thread's reconnection beyond its budget";
  const TavErrorException e = waiting.get();
  EXPECT_EQ(e.code, TAV_ERROR_CONNECTION);
  EXPECT_EQ(e.description, "the time budget ended while another thread was reconnecting to velnor");
  reconnecting.wait();  // its budget is spent too, on the clock both share
  EXPECT_EQ(connection->refresh_count(), 1) << "one reconnection, by the first thread";
}

TEST_F(TavClientTest, AbortAllEndsAWaitingRetry) {
  std::promise<void> first_attempt;
  std::atomic<bool> attempted{false};
  SetService([&](const TavRequest&) {
    // The promise takes a single value, but the service is called again with each retry. The
    // exchange lets just the first call set it.
    if (!attempted.exchange(true)) first_attempt.set_value();
    return MakeReply(503, R"({"domain":"AGENT_CORE"})", true);
  });
  // Real waits: on the instant clock the budget would run out before the abort came.
  TavClient client(connection_);
  client.SetRetryPolicy(60000, nullptr, nullptr);
  auto ping = std::async(std::launch::async, [&] { return FailureOf([&] { client.Ping(); }); });
  first_attempt.get_future().wait();
  client.AbortAll();
  const TavErrorException e = ping.get();
  EXPECT_EQ(e.code, TAV_ERROR_ABORTED);
  EXPECT_EQ(e.description, "the request is aborted by client");
  EXPECT_EQ(connection_->abort_count(), 1);

  // Drops the service that refers to this test's local variables and restores the default reply.
  // The ping that follows shows that an abort ends the requests of that moment and does not block
  // later ones.
  SetService(nullptr);
  EXPECT_NO_THROW(client.Ping());
}

TEST_F(TavClientTest, OwnExchangesAreBoundByWhatRemainsOfTheBudget) {
  // The clock moves only by the waits: 500, 1000, 2000, 4000, then the rest of the budget.
  struct Case {
    unsigned timeout_setting_ms;
    // Each attempt gets the smaller of the setting and the remaining budget. Of 15000 ms, the
    // waits have used 0, 500, 1500, 3500, 7500 and finally 15000, which leaves 15000, 14500,
    // 13500, 11500, 7500 and 0. With nothing left the last attempt still gets kShortestExchangeMs.
    // A setting of 3000 is below each remainder except the last.
    std::vector<int64_t> pings;  // the time-out of every attempt
  } cases[] = {
      {0, {15000, 14500, 13500, 11500, 7500, kShortestExchangeMs}},
      {3000, {3000, 3000, 3000, 3000, 3000, kShortestExchangeMs}},
  };
  for (const Case& c : cases) {
    tav_set_timeout(c.timeout_setting_ms);
    auto connection = std::make_shared<FakeConnection>([](const TavRequest& request) {
      if (request.path == "/idp/clients") return MakeReply(200, R"({"client_id":"id-1","client_secret":"secret-1"})");
      if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"token"})");
      if (request.path == "/own") return MakeReply(200);
      return MakeReply(503, R"({"domain":"AGENT_CORE"})", true);
    });
    tav_test::FakeRetryClock clock;
    TavClient client(connection, clock);
    client.SetRetryPolicy(15000, nullptr, nullptr);
    client.ConnectSSO();
    EXPECT_EQ(FailureOf([&] { client.Ping(); }).http_status, 503);

    TavRequest own;
    own.method = "GET";
    own.path = "/own";
    tav_http_response_t* response = nullptr;
    client.HttpRoundtrip(&own, &response, 0);
    tav_http_response_free(response);

    const std::vector<TavRequest> sent = connection->Requests();
    // Two requests from connecting, six pings and the caller's own round trip make nine. The loop
    // below takes entries 2 to 7, leaving out the first two and the last.
    ASSERT_EQ(sent.size(), 2u + c.pings.size() + 1u);
    // The token request of the connect method runs outside any retry loop: the whole budget.
    const int64_t whole = c.timeout_setting_ms != 0 ? c.timeout_setting_ms : 15000;
    EXPECT_EQ(sent[0].timeout_ms, whole);
    EXPECT_EQ(sent[1].timeout_ms, whole);
    std::vector<int64_t> pings;
    for (size_t i = 2; i < sent.size() - 1; ++i) pings.push_back(sent[i].timeout_ms);
    EXPECT_EQ(pings, c.pings) << c.timeout_setting_ms;
    // The caller's own round trip keeps the time-out it asks for: none.
    EXPECT_EQ(sent.back().timeout_ms, 0);
  }
}

TEST(TavClientStandInTest, ConnectReturnsWhenTheServiceAcceptsButNeverAnswers) {
  tav_test::SettingsReset settings;
  tav_test::ScopedEnv serverless("VEL_SERVERLESS", nullptr);
  tav_test::AgentSim sim;
  tav_set_ipc_path(sim.SocketPath().c_str());
  tav_set_reconnection_policy(300, nullptr, nullptr);
  // No time-out set: only the budget can end an exchange.
  for (const char* silent : {"/api/agent/v1/status", "/idp/clients", "/idp/token"}) {
    sim.Reset();
    tav_test::SimReply hang;
    hang.hang = true;
    sim.Script(silent, hang);
    // Left running when it hangs, so that the failure is reported instead of blocking.
    auto done = std::make_shared<std::promise<int>>();
    // The promise is shared with the detached thread, so it lives until both sides are done with
    // it, even when the test has given up waiting.
    std::future<int> result = done->get_future();
    std::thread([done] {
      tav_client_t* client = nullptr;
      tav_error_t* error = tav_connect_sso(&client);
      done->set_value(error != nullptr ? error->code : TAV_OK);
      tav_error_free(error);
      // Destroying a client returns an error object that has to be freed as well. When connecting
      // failed without a client, nullptr goes to the free function instead.
      tav_error_free(client != nullptr ? tav_client_destroy(client) : nullptr);
    }).detach();
    // The limit is far above the 300 ms budget, so a slow machine does not fail the test; it ends
    // a wait that would otherwise have no end.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << silent;
    EXPECT_EQ(result.get(), TAV_ERROR_CONNECTION) << silent;
  }
}

TEST(TavClientStandInTest, TokenClientFindsTheRestartedServiceWithoutTheIdentityProvider) {
  tav_test::SettingsReset settings;
  tav_test::AgentSim sim;
  sim.AcceptBearer("user-token");
  // Budgets far above any run time: the ping has to outlast the restart however slow it is.
  tav_set_reconnection_policy(60000, nullptr, nullptr);
  TavClient client(CreateTavConnection(sim.SocketPath(), 4));
  client.SetRetryPolicy(60000, nullptr, nullptr);
  client.ConnectToken("user-token");

  tav_test::LogCapture log(1);
  sim.StopListening();
  // Forgets the requests made while connecting, which include the identity provider's. What is
  // recorded from here on belongs to the ping and its reconnection, so the check for an empty
  // "/idp/" list below is about those alone.
  sim.ClearRequests();
  auto ping = std::async(std::launch::async, [&] { client.Ping(); });
  // Start again once the client noticed and began to reconnect.
  EXPECT_TRUE(log.Await("reconnecting to velnor..."));
  sim.StartListening();
  EXPECT_NO_THROW(ping.get());

  EXPECT_TRUE(sim.RequestsTo("/idp/").empty());
  const std::vector<tav_test::SimRequest> discovery = sim.RequestsTo("/api/agent/v1/status");
  // At least two, as the number of attempts during the restart can vary. The location is asked for
  // over the unix socket, so the first entry comes from that listener; the last one is the ping
  // itself, sent over tcp with the token the client already had.
  ASSERT_GE(discovery.size(), 2u);
  EXPECT_EQ(discovery.front().listener, "unix");
  EXPECT_EQ(discovery.back().listener, "tcp");
  EXPECT_EQ(discovery.back().Header("Authorization"), "Bearer " + client.GetAccessToken());
}

}  // namespace

#include <cxxabi.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "client/fake_service.h"
#include "client/sim_service.h"
#include "support/body_streams.h"
#include "support/fake_retry_clock.h"

using namespace tav;

namespace {

// Exceptions thrown and rethrown on the calling thread, counted by the two C++ runtime
// entry points below, so that a test can tell that a failure travelled as a value.
thread_local int thrown_on_this_thread = 0;

template <typename Function>
Function NextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Defined where <cxxabi.h> declares them, so that the library's throws reach these first.
void __cxxabiv1::__cxa_throw(void* exception, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = NextDefinition<Throw>("__cxa_throw");
  ++thrown_on_this_thread;
  next(exception, type, destroy);
  std::abort();
}

void __cxxabiv1::__cxa_rethrow() {
  using Rethrow = void (*)();
  static const Rethrow next = NextDefinition<Rethrow>("__cxa_rethrow");
  ++thrown_on_this_thread;
  next();
  std::abort();
}

namespace {

using tav_test::Error;
using tav_test::FakeServiceTest;
using tav_test::MakeReply;
using tav_test::ServiceError;

// The free call returns an error record of its own, which has to be freed as well. A unique_ptr
// does not call its deleter for null, so an empty pointer frees nothing.
struct RequestDeleter {
  void operator()(tav_http_request_t* request) const { tav_error_free(tav_http_request_free(request)); }
};
using RequestPtr = std::unique_ptr<tav_http_request_t, RequestDeleter>;

struct ResponseDeleter {
  void operator()(tav_http_response_t* response) const { tav_error_free(tav_http_response_free(response)); }
};
using ResponsePtr = std::unique_ptr<tav_http_response_t, ResponseDeleter>;

using Roundtrip = tav_error_t* (*)(const tav_client_t*, const tav_http_request_t*, tav_http_response_t**);

// Each request carries the four bytes of "body", even a GET. Headers are set in the order given,
// which the header tests compare exactly. The caller owns the result.
RequestPtr MakeRequest(const char* method, const char* path,
                       std::vector<std::pair<const char*, const char*>> headers = {}) {
  tav_http_request_t* request = nullptr;
  EXPECT_TAV_OK(tav_http_request_alloc(method, path, "body", 4, &request));
  for (const auto& header : headers) EXPECT_TAV_OK(tav_http_request_set_header(request, header.first, header.second));
  return RequestPtr(request);
}

class HttpRoundtrip : public FakeServiceTest {
 protected:
  // Runs the round trip; the response, or null with the error kept in *error.
  ResponsePtr Run(Roundtrip roundtrip, const tav_http_request_t* request, int* code = nullptr) {
    tav_http_response_t* response = nullptr;
    Error error(roundtrip(&handle, request, &response));
    // A test that passes no `code` expects success, so an error fails it here with its
    // description. With `code` the result is only handed over, and the test has to judge it.
    if (code != nullptr) {
      *code = error.code();
    } else {
      EXPECT_TRUE(error.ok()) << tav_test::Describe(error.record);
    }
    return ResponsePtr(response);
  }
};

// The caller's headers come first, then Authorization, then an empty Expect for POST and PUT.
// Names and methods are matched by exact case: a lower-case "authorization" does not stop the
// standard one from being added, and "post" gets no Expect. A caller's own value is kept even when
// it differs from the client's.
TEST_F(HttpRoundtrip, AddsAuthorizationAndExpectOnlyWhereMissing) {
  On("/x", {MakeReply(200, "ok")});
  using Headers = std::vector<std::pair<const char*, const char*>>;
  struct {
    const char* method;
    Headers given;
    std::vector<std::string> sent;
  } cases[] = {
      {"GET", {}, {"Authorization: Bearer agent-token"}},
      {"POST", {{"Authorization", "Basic dTpw"}}, {"Authorization: Basic dTpw", "Expect: "}},
      {"GET", {{"authorization", "Bearer mine"}}, {"authorization: Bearer mine", "Authorization: Bearer agent-token"}},
      {"post", {}, {"Authorization: Bearer agent-token"}},
      {"PUT", {{"Expect", "100-continue"}}, {"Expect: 100-continue", "Authorization: Bearer agent-token"}},
      {"PUT", {{"expect", ""}}, {"expect: ", "Authorization: Bearer agent-token", "Expect: "}},
      {"PUT", {{"Authorization", "a"}, {"Expect", "b"}}, {"Authorization: a", "Expect: b"}},
  };
  for (const auto& c : cases) {
    RequestPtr request = MakeRequest(c.method, "/x", c.given);
    // The added headers must go into a copy. The caller may send the same request again, and
    // headers left in it would carry an old token along.
    std::vector<std::string> given = request->headers;
    ResponsePtr response = Run(tav_client_http_roundtrip, request.get());
    ASSERT_TRUE(response);
    EXPECT_EQ(connection->Requests().back().headers, c.sent) << c.method;
    EXPECT_EQ(request->headers, given) << "the caller's request was changed";
  }
}

// Only its address matters: the test looks for this pointer in the request that was sent.
void NoProgress(unsigned, unsigned, unsigned, unsigned, unsigned char*, void*) {}

TEST_F(HttpRoundtrip, TheCopyKeepsEveryFieldOfTheRequest) {
  On("/x", {MakeReply(200, "ok")});
  RequestPtr request = MakeRequest("PUT", "/x");
  // Gives the user data an address of its own to compare; the value is not used.
  int marker = 0;
  EXPECT_TAV_OK(tav_http_request_set_timeout(request.get(), 1234));
  EXPECT_TAV_OK(tav_http_request_set_progress_callback(request.get(), NoProgress, &marker));
  Run(tav_client_http_roundtrip, request.get());
  TavRequest sent = connection->Requests().at(0);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.path, "/x");
  EXPECT_EQ(sent.body, "body");
  EXPECT_EQ(sent.timeout_ms, 1234);
  EXPECT_EQ(sent.progress_callback, &NoProgress);
  EXPECT_EQ(sent.progress_user_data, &marker);
}

TEST_F(HttpRoundtrip, ReturnsTheReplyAsItCame) {
  HttpReply reply = MakeReply(201, "made");
  // Inserting after the first header needs a reply that already has one. The new line sits at a
  // known place, so the comparison below covers order as well as content.
  reply.headers.insert(reply.headers.begin() + 1, "X-Thing: 1");
  reply.retry_after_ms = 3000;
  On("/x", {reply});
  RequestPtr request = MakeRequest("GET", "/x");
  ResponsePtr response = Run(tav_client_http_roundtrip_ex, request.get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  EXPECT_EQ(response->url, "GET /x");
  EXPECT_EQ(response->headers, reply.headers);
  EXPECT_EQ(response->retry_after_ms, 3000);
}

// The domain decides, not the status or the code: AGENT_NOT_REGISTERED from "OTHER" is a plain
// response for both exports, while the same code from "AGENT_CORE" is an error for the _ex export.
TEST_F(HttpRoundtrip, ErrorRepliesAreResponsesUnlessTheServiceRaisedThem) {
  struct {
    HttpReply reply;
    int plain_code;  // tav_client_http_roundtrip
    int ex_code;     // tav_client_http_roundtrip_ex
  } cases[] = {
      {MakeReply(404, "not here"), TAV_OK, TAV_OK},
      {ServiceError(404, "OTHER", "AGENT_NOT_REGISTERED"), TAV_OK, TAV_OK},
      {ServiceError(404, "AGENT_CORE", "AGENT_NOT_REGISTERED"), TAV_OK, TAV_ERROR_NOT_REGISTERED},
      {ServiceError(403, "ACCESS", "FORBIDDEN"), TAV_OK, TAV_ERROR_CREDENTIALS},
  };
  for (const auto& c : cases) {
    // Takes the place of the previous case's script. Its single reply answers both exports.
    On("/x", {c.reply});
    RequestPtr request = MakeRequest("GET", "/x");
    for (auto [roundtrip, expected] : {std::pair<Roundtrip, int>{tav_client_http_roundtrip, c.plain_code},
                                       {tav_client_http_roundtrip_ex, c.ex_code}}) {
      int code = -1;
      ResponsePtr response = Run(roundtrip, request.get(), &code);
      EXPECT_EQ(code, expected) << c.reply.body;
      if (expected == TAV_OK) {
        ASSERT_TRUE(response) << c.reply.body;
        EXPECT_EQ(response->status, c.reply.status);
        EXPECT_EQ(response->body, c.reply.body);
      } else {
        EXPECT_FALSE(response);
      }
    }
  }
}

// The 503 of "ACCESS" is retried without a callback. The _ex export must judge the 200 that ended
// the call; judging the earlier reply would report a server error for a call that succeeded.
TEST_F(HttpRoundtrip, RetriedServiceErrorEndsWithTheLastReply) {
  On("/x", {ServiceError(503, "ACCESS"), MakeReply(200, "fine")});
  RequestPtr request = MakeRequest("GET", "/x");
  ResponsePtr response = Run(tav_client_http_roundtrip_ex, request.get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "fine");
  EXPECT_EQ(Sent("/x").size(), 2u);
}

// The header has to be built anew for each attempt. If it were set once before the loop, the
// second attempt would repeat the token that was just refused.
TEST_F(HttpRoundtrip, AttemptAfterTokenRefreshCarriesTheNewToken) {
  On("/x", {ServiceError(401, "ACCESS"), MakeReply(200, "fine")});
  RequestPtr request = MakeRequest("GET", "/x");
  ResponsePtr response = Run(tav_client_http_roundtrip, request.get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  std::vector<TavRequest> sent = Sent("/x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
  EXPECT_EQ(sent[1].headers, (std::vector<std::string>{"Authorization: Bearer refreshed-token"}));
}

// The refresh is tried once: a second 401 ends the call after two attempts. The _ex export then
// returns it as a response, although other errors of this domain become error records.
TEST_F(HttpRoundtrip, PersistentUnauthorizedIsAResponseForBothExports) {
  On("/x", {ServiceError(401, "AGENT_CORE")});
  RequestPtr request = MakeRequest("GET", "/x");
  ResponsePtr response = Run(tav_client_http_roundtrip_ex, request.get());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(Sent("/x").size(), 2u);
}

// Only the service's own 401 says its token is stale; a 401 of the server behind it is that
// server's answer and costs no token request.
TEST_F(HttpRoundtrip, OnlyAServiceUnauthorizedRefreshesTheToken) {
  const struct {
    const char* domain;
    size_t attempts;
    size_t token_requests;
  } cases[] = {{"AGENT_CORE", 2, 1}, {"ACCESS", 2, 1}, {"OTHER", 1, 0}, {"", 1, 0}};
  for (const auto& c : cases) {
    On("/x", {ServiceError(401, c.domain)});
    On("/idp/token", {MakeReply(200, R"({"access_token":"refreshed-token"})")});
    // The connection keeps its record of requests from case to case, so each case counts only what
    // it added.
    const size_t attempts_before = Sent("/x").size(), token_requests_before = Sent("/idp/token").size();
    RequestPtr request = MakeRequest("GET", "/x");
    ResponsePtr response = Run(tav_client_http_roundtrip_ex, request.get());
    ASSERT_TRUE(response) << c.domain;
    EXPECT_EQ(response->status, 401) << c.domain;
    EXPECT_EQ(Sent("/x").size() - attempts_before, c.attempts) << c.domain;
    EXPECT_EQ(Sent("/idp/token").size() - token_requests_before, c.token_requests) << c.domain;
  }
}

TEST_F(HttpRoundtrip, NoReplyIsAnError) {
  connection->SetHandler([](const TavRequest&) -> HttpReply { throw TavErrorException(TAV_ERROR_CONNECTION, ""); });
  RequestPtr request = MakeRequest("GET", "/x");
  // Connection failures are retried automatically. A budget of 1 ms cuts the back-off to that, so
  // both calls end quickly.
  EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 1, nullptr, nullptr));
  for (Roundtrip roundtrip : {tav_client_http_roundtrip, tav_client_http_roundtrip_ex}) {
    int code = 0;
    EXPECT_FALSE(Run(roundtrip, request.get(), &code));
    EXPECT_EQ(code, TAV_ERROR_CONNECTION);
  }
}

unsigned char CountAndRetry(const tav_error_t*, unsigned, void* asked) {
  ++*static_cast<int*>(asked);
  return 1;
}

// A record made some other way than tav_http_request_alloc(), which refuses such a path
// already: the round trip refuses it too, before the token or anything else is sent, and
// never asks the retry callback.
TEST_F(HttpRoundtrip, PathThatNoUrlCarriesIsRefusedBeforeAnythingIsSent) {
  client().SetAccessToken("");
  int asked = 0;
  TavRequest request;
  request.method = "GET";
  request.path = "/echo/a b";
  request.retry_policy = RetryPolicy::Make(15000, &CountAndRetry, &asked);
  for (Roundtrip roundtrip : {tav_client_http_roundtrip, tav_client_http_roundtrip_ex}) {
    tav_http_response_t* response = nullptr;
    Error error(roundtrip(&handle, &request, &response));
    EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), "path holds a blank or a control character at offset 7");
    EXPECT_EQ(response, nullptr);
  }
  EXPECT_TRUE(connection->Requests().empty());
  EXPECT_EQ(asked, 0);
}

// Asks again after a reply only, so that a failure without one ends the call.
unsigned char RetryAfterReplies(const tav_error_t* error, unsigned, void*) { return error->http_status != 0; }

// The callback agrees to a retry after the first reply and refuses after the second attempt, whose
// error has no HTTP status. The call then falls back on the reply it kept: a 503 of "ACCESS" is a
// response for the plain export and a server error for the other. The 404 is tried again only
// because the callback asks for it.
TEST_F(HttpRoundtrip, LaterAttemptWithoutAReplyLeavesTheEarlierReply) {
  HttpReply busy = ServiceError(503, "ACCESS");
  HttpReply gone = MakeReply(404, "gone");
  for (HttpReply* reply : {&busy, &gone}) reply->retry_after_ms = 1;  // keeps the wait short
  struct {
    // The table refers to the two replies above, so they must outlive it.
    const HttpReply& first;
    int second_code;  // the second attempt fails with it, without a reply
    Roundtrip roundtrip;
    int code;
    int status;  // of the response; 0 for none
  } cases[] = {
      {busy, TAV_ERROR_INTERNAL, tav_client_http_roundtrip, TAV_OK, 503},
      // The reply handed out decides whether the reporting export fails.
      {busy, TAV_ERROR_INTERNAL, tav_client_http_roundtrip_ex, TAV_ERROR_SERVER, 0},
      {gone, TAV_ERROR_INTERNAL, tav_client_http_roundtrip_ex, TAV_OK, 404},
      // An abort ends the call whatever came before.
      {busy, TAV_ERROR_ABORTED, tav_client_http_roundtrip, TAV_ERROR_ABORTED, 0},
  };
  for (const auto& c : cases) {
    // Starts at 0 for each case, so the first request gets the case's reply and later ones the
    // exception.
    int attempts = 0;
    connection->SetHandler([&](const TavRequest&) -> HttpReply {
      if (++attempts == 1) return c.first;
      throw TavErrorException(c.second_code, "no reply");
    });
    RequestPtr request = MakeRequest("GET", "/x");
    EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 60000, RetryAfterReplies, nullptr));
    int code = -1;
    ResponsePtr response = Run(c.roundtrip, request.get(), &code);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(code, c.code) << c.first.status << " then " << c.second_code;
    EXPECT_EQ(response ? response->status : 0, c.status) << c.first.status << " then " << c.second_code;
  }
}

// A reconnection that fails after an attempt without a reply leaves no reply to hand out.
TEST_F(HttpRoundtrip, FailedReconnectionIsAnErrorNotAnEmptyResponse) {
  // The first reply serves ConnectBasic below, the second the reconnection that follows the failed
  // attempt.
  On("/idp/clients", {MakeReply(200, R"({"client_id":"i","client_secret":"s"})"), MakeReply(500, "down")});
  client().ConnectBasic("u", "p");
  // Installed after connecting. Only "/x" breaks the connection; other paths still get the
  // scripted replies through Answer, so the reconnection really reaches its 500.
  connection->SetHandler([this](const TavRequest& request) {
    if (request.path == "/x") throw TavErrorException(TAV_ERROR_CONNECTION, "");
    return Answer(request);
  });
  RequestPtr request = MakeRequest("GET", "/x");
  EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 1, nullptr, nullptr));
  int code = 0;
  EXPECT_FALSE(Run(tav_client_http_roundtrip, request.get(), &code));
  // The failed reconnection decides the code, not the connection error that led to it. With no
  // reply received for "/x", a success here would hand out an empty response.
  EXPECT_EQ(code, TAV_ERROR_SERVER);
}

// Eight threads send 20 requests each, 160 in all, through one client handle. The reply repeats
// the path and each thread has its own, so a reply given to the wrong thread shows up as a wrong
// body.
TEST_F(HttpRoundtrip, ManyThreadsShareOneClient) {
  connection->SetHandler([](const TavRequest& request) { return MakeReply(200, request.path); });
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; the main thread reads
  // them after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::string path = "/thread/" + std::to_string(t);
      RequestPtr request = MakeRequest("POST", path.c_str());
      for (int i = 0; i < 20; ++i) {
        tav_http_response_t* response = nullptr;
        tav_error_t* error = tav_client_http_roundtrip(&handle, request.get(), &response);
        // The order matters: the response is looked at only when there is no error, as it may be
        // null otherwise.
        if (error != nullptr || response->body != path) ++wrong[t];
        tav_error_free(error);
        if (response != nullptr) tav_error_free(tav_http_response_free(response));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_EQ(connection->Requests().size(), 160u);
}

}  // namespace

namespace {

using tav_test::SimReply;
using tav_test::SimRequest;

class HttpRoundtripOnTheWire : public tav_test::SimServiceTest {};

// The fake connection shows an empty Expect added to a POST; here no Expect line reaches the
// service at all. LinesNamed picks out the three names of interest, so other headers on the wire
// do not disturb the comparison.
TEST_F(HttpRoundtripOnTheWire, SendsTheBearerAndNoExpectation) {
  sim().Script("/echo", tav_test::JsonReply(R"({"ok":true})", 201));
  RequestPtr request = MakeRequest("POST", "/echo", {{"X-Mine", "1"}});
  tav_http_response_t* raw = nullptr;
  EXPECT_TAV_OK(tav_client_http_roundtrip(&handle, request.get(), &raw));
  ResponsePtr response(raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  SimRequest seen = OnlyRequestTo("/echo");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "body");
  EXPECT_EQ(LinesNamed(seen, {"X-Mine", "Authorization", "Expect"}),
            (std::vector<std::string>{"X-Mine: 1", "Authorization: Bearer wire-token"}));
}

struct AbortCounts {
  int progress = 0;
  int decide = 0;
};
// Asks for the abort on its first call, so a count above 1 would mean that the transfer went on or
// was started again.
void AbortTransfer(unsigned, unsigned, unsigned, unsigned, unsigned char* abort, void* data) {
  ++static_cast<AbortCounts*>(data)->progress;
  *abort = 1;
}
// Would agree to every retry; the count shows whether it was asked at all.
unsigned char AlwaysRetry(const tav_error_t*, unsigned, void* data) {
  ++static_cast<AbortCounts*>(data)->decide;
  return 1;
}

TEST_F(HttpRoundtripOnTheWire, ProgressCallbackAbortEndsTheCallAtOnce) {
  RequestPtr request = MakeRequest("POST", "/echo");
  AbortCounts counts;
  EXPECT_TAV_OK(tav_http_request_set_progress_callback(request.get(), AbortTransfer, &counts));
  // Neither the automatic retries nor a callback that asks for more may repeat the transfer.
  EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 2000, AlwaysRetry, &counts));
  for (Roundtrip roundtrip : {tav_client_http_roundtrip, tav_client_http_roundtrip_ex}) {
    // Assigning keeps the address that both callbacks were given while clearing the counts left by
    // the previous export.
    counts = AbortCounts{};
    tav_http_response_t* response = nullptr;
    Error error(roundtrip(&handle, request.get(), &response));
    EXPECT_EQ(error.code(), TAV_ERROR_ABORTED);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(counts.progress, 1);
    EXPECT_EQ(counts.decide, 0);
  }
}

TEST_F(HttpRoundtripOnTheWire, TheRecordTellsATimeOutFromAnotherFailedConnection) {
  SimReply hang;
  hang.hang = true;
  sim().Script("/hang", hang);
  SimReply closed;
  closed.close = true;
  sim().Script("/closed", closed);
  const struct {
    const char* path;
    unsigned char timed_out;
  } cases[] = {{"/hang", 1}, {"/closed", 0}};
  for (const auto& c : cases) {
    RequestPtr request = MakeRequest("GET", c.path);
    EXPECT_TAV_OK(tav_http_request_set_timeout(request.get(), 200));
    // One attempt: the budget is spent when it fails.
    EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 1, nullptr, nullptr));
    tav_http_response_t* response = nullptr;
    Error error(tav_client_http_roundtrip(&handle, request.get(), &response));
    EXPECT_EQ(error.code(), TAV_ERROR_CONNECTION) << c.path;
    EXPECT_EQ(tav_error_timed_out(error.record), c.timed_out) << c.path;
    EXPECT_EQ(response, nullptr);
  }
}

// At a limit of one request in flight, a call queued behind one that never ends waits no
// longer than its budget and fails as a time-out, without a reconnection, which a sound
// link does not need; the abort still cuts off only the request in flight.
TEST_F(HttpRoundtripOnTheWire, CallQueuedAtTheLimitWaitsNoLongerThanItsBudget) {
  SimReply hang;
  hang.hang = true;
  sim().Script("/hang", hang);
  sim().Script("/queued", tav_test::JsonReply("{}"));
  sim().AddUser("user", "secret");
  tav_client limited;
  limited.client = std::make_unique<TavClient>(CreateTavConnection(sim().SocketPath(), 1));
  // Connected, so that a failed link would make it reconnect.
  limited.client->ConnectBasic("user", "secret");
  sim().ClearRequests();
  tav_test::LogCapture log;

  RequestPtr hanging = MakeRequest("GET", "/hang");
  int hanging_code = 0;
  std::thread in_flight([&] {
    tav_http_response_t* response = nullptr;
    Error error(tav_client_http_roundtrip(&limited, hanging.get(), &response));
    hanging_code = error.code();
    tav_error_free(tav_http_response_free(response));
  });
  ASSERT_TRUE(tav_test::Eventually([&] { return !sim().RequestsTo("/hang").empty(); }));

  RequestPtr queued = MakeRequest("GET", "/queued");
  EXPECT_TAV_OK(tav_http_request_set_timeout(queued.get(), 1000));
  EXPECT_TAV_OK(tav_http_request_set_retry_policy(queued.get(), 300, nullptr, nullptr));
  struct Outcome {
    int code = -1;
    unsigned char timed_out = 0;
    std::string message;
  };
  std::promise<Outcome> outcome;
  std::thread waiting([&] {
    tav_http_response_t* response = nullptr;
    Error error(tav_client_http_roundtrip(&limited, queued.get(), &response));
    tav_error_free(tav_http_response_free(response));
    outcome.set_value({error.code(), tav_error_timed_out(error.record), error.message()});
  });
  std::future<Outcome> queued_end = outcome.get_future();
  // Only a wait without bound takes a minute; the abort below then lets it through.
  const bool ended = queued_end.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  tav_error_free(tav_client_abort_all(&limited));
  in_flight.join();
  waiting.join();

  ASSERT_TRUE(ended) << "the call queued at the limit outlasted its budget";
  const Outcome end = queued_end.get();
  EXPECT_EQ(end.code, TAV_ERROR_CONNECTION);
  EXPECT_EQ(end.timed_out, 1);
  EXPECT_EQ(end.message, "the time budget ended while the request waited for one of the 1 requests in flight to end");
  EXPECT_EQ(hanging_code, TAV_ERROR_ABORTED);
  EXPECT_TRUE(sim().RequestsTo("/queued").empty());
  EXPECT_EQ(log.Count("reconnecting to velnor"), 0u);
}

// tav_client_abort_all ends hundreds of calls at once: each one's end travels from the
// transfer to its record as a value, with no exception thrown on its way, and still gives
// the record and the log lines a thrown one gave.
TEST_F(HttpRoundtripOnTheWire, AbortAllEndsEachCallWithoutAnException) {
  SimReply hang;
  hang.hang = true;
  sim().Script("/hang", hang);
  RequestPtr request = MakeRequest("GET", "/hang");
  struct Ended {
    int code = -1;
    std::string message;
    int thrown = -1;
  };
  constexpr int kCalls = 3;
  std::vector<Ended> ended(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      tav_http_response_t* response = nullptr;
      const int thrown_before = thrown_on_this_thread;
      tav_error_t* error = tav_client_http_roundtrip(&handle, request.get(), &response);
      ended[i].thrown = thrown_on_this_thread - thrown_before;
      ended[i].code = error != nullptr ? error->code : 0;
      ended[i].message = error != nullptr && error->message != nullptr ? error->message : "";
      tav_error_free(error);
      tav_error_free(tav_http_response_free(response));
    });
  }
  ASSERT_TRUE(tav_test::Eventually([&] { return sim().RequestsTo("/hang").size() == kCalls; }));
  tav_test::LogCapture log(0);
  EXPECT_TAV_OK(tav_client_abort_all(&handle));
  for (std::thread& call : calls) call.join();

  for (const Ended& end : ended) {
    EXPECT_EQ(end.code, TAV_ERROR_ABORTED);
    EXPECT_EQ(end.message, "request is aborted from client's side");
    EXPECT_EQ(end.thrown, 0) << "exceptions thrown on the way from the cut-off transfer to the record";
  }
  EXPECT_EQ(log.Count("level=err; message=tav error: \n\tError Code: 12\n\tDescription: request is aborted from "
                      "client's side"),
            static_cast<size_t>(kCalls));
  EXPECT_EQ(log.Count("an attempt to release a cURL's handle which wasn't borrowed"), static_cast<size_t>(kCalls));
  EXPECT_EQ(log.Lines().size(), static_cast<size_t>(2 * kCalls));
}

// Both exports meet the same 404. The plain one returns it as a response; the other gives the
// error, which still carries the HTTP status, and leaves the response pointer null.
TEST_F(HttpRoundtripOnTheWire, NotRegisteredIsAnErrorOnlyForTheReportingExport) {
  SimReply not_registered;
  not_registered.status = 404;
  not_registered.domain = "AGENT_CORE";
  not_registered.code = "AGENT_NOT_REGISTERED";
  sim().Script("/echo", not_registered);
  RequestPtr request = MakeRequest("GET", "/echo");
  tav_http_response_t* raw = nullptr;
  EXPECT_TAV_OK(tav_client_http_roundtrip(&handle, request.get(), &raw));
  ResponsePtr response(raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  tav_http_response_t* none = nullptr;
  Error error(tav_client_http_roundtrip_ex(&handle, request.get(), &none));
  EXPECT_EQ(error.code(), TAV_ERROR_NOT_REGISTERED);
  EXPECT_EQ(error.http_status(), 404);
  EXPECT_EQ(none, nullptr);
}

TEST_F(HttpRoundtripOnTheWire, RetriedServiceErrorEndsWithTheLastReply) {
  SimReply busy;
  busy.status = 503;
  busy.domain = "ACCESS";
  busy.times = 1;
  // The script added last is served first. The busy reply is limited to one use, after which this
  // one answers, so the order of the two calls sets the order of the replies.
  sim().Script("/echo", tav_test::JsonReply("fine"));
  sim().Script("/echo", busy);
  RequestPtr request = MakeRequest("GET", "/echo");
  tav_http_response_t* raw = nullptr;
  EXPECT_TAV_OK(tav_client_http_roundtrip_ex(&handle, request.get(), &raw));
  ResponsePtr response(raw);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "fine");
  EXPECT_EQ(sim().RequestsTo("/echo").size(), 2u);
}

}  // namespace

namespace {

using tav_test::MemorySink;
using tav_test::MemorySource;
using tav_test::PatternBytes;
using tav_test::SimReply;
using tav_test::SimRequest;

// Round trips with streamed bodies over the wire, on a retry clock that never blocks, so that
// an attempt cut off mid-upload is tried again at once.
class StreamedRoundtrip : public tav_test::SimServiceTest {
 protected:
  void SetUp() override {
    SimServiceTest::SetUp();
    handle.client = std::make_unique<TavClient>(CreateTavConnection(sim().SocketPath(), 32), clock_);
    client().SetAccessToken("wire-token");
  }

  RequestPtr Request(const char* method, const char* path) {
    tav_http_request_t* request = nullptr;
    EXPECT_TAV_OK(tav_http_request_alloc(method, path, nullptr, 0, &request));
    return RequestPtr(request);
  }

  // Runs the round trip; the error code, with the response kept in *response.
  int Run(const tav_http_request_t* request, ResponsePtr* response = nullptr,
          Roundtrip roundtrip = tav_client_http_roundtrip) {
    tav_http_response_t* raw = nullptr;
    Error error(roundtrip(&handle, request, &raw));
    last_message_ = error.message();
    if (response != nullptr)
      response->reset(raw);
    else
      tav_error_free(tav_http_response_free(raw));
    return error.code();
  }

  std::string last_message_;
  tav_test::FakeRetryClock clock_;
};

TEST_F(StreamedRoundtrip, SendsTheSourceAndHandsTheReplyBodyToTheSink) {
  const std::string reply_body = PatternBytes(300 * 1024);
  sim().Script("/up", tav_test::JsonReply(reply_body));
  const struct {
    const char* method;
    bool chunked;
    bool sends_body;  // through the service a GET sends none
  } cases[] = {{"POST", false, true}, {"PUT", true, true}, {"PATCH", false, true}, {"GET", false, false}};
  for (const auto& c : cases) {
    sim().ClearRequests();
    MemorySource source(PatternBytes(1 << 20));
    MemorySink sink;
    RequestPtr request = Request(c.method, "/up");
    source.AttachTo(request.get(), c.chunked ? -1 : static_cast<long long>(source.bytes.size()));
    sink.AttachTo(request.get());
    ResponsePtr response;
    ASSERT_EQ(Run(request.get(), &response), TAV_OK) << c.method << ": " << last_message_;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "") << "a streamed reply body is not kept";
    EXPECT_EQ(sink.attempts, 1) << c.method;
    EXPECT_EQ(sink.gaps, 0) << c.method;
    EXPECT_TRUE(sink.body == reply_body) << c.method << ": " << sink.body.size() << " bytes";
    const SimRequest seen = OnlyRequestTo("/up");
    EXPECT_EQ(source.passes, c.sends_body ? 1 : 0) << c.method;
    EXPECT_TRUE(seen.body == (c.sends_body ? source.bytes : "")) << c.method << ": " << seen.body.size() << " bytes";
    if (c.sends_body) {
      EXPECT_EQ(seen.Header("Transfer-Encoding"), c.chunked ? "chunked" : "") << c.method;
      EXPECT_EQ(seen.Header("Content-Length"), c.chunked ? "" : std::to_string(source.bytes.size())) << c.method;
    }
  }
}

TEST_F(StreamedRoundtrip, BodiesOfOtherStatusesStayInTheResponse) {
  SimReply missing;
  missing.status = 404;
  missing.body = "no such thing";
  sim().Script("/up", missing);
  MemorySink sink;
  RequestPtr request = Request("GET", "/up");
  sink.AttachTo(request.get());
  ResponsePtr response;
  ASSERT_EQ(Run(request.get(), &response), TAV_OK) << last_message_;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "no such thing");
  EXPECT_EQ(sink.attempts, 1);
  EXPECT_EQ(sink.body, "");
}

// An upload the service cuts off midway is a failure without a reply. A client that is not
// connected retries it; a connected one reconnects first: it asks the service for its
// location again and connects anew. Either way the next attempt sends the whole body again
// from its first byte, and the sink starts over.
TEST_F(StreamedRoundtrip, UploadCutOffMidwayIsSentWholeAgainByARetryOrAReconnection) {
  for (const bool connected : {false, true}) {
    if (connected) {
      ConnectAsUser();
      // Ends the connections the connect kept: on a kept one libcurl itself would send the
      // request again, and the client would see no failure.
      sim().StopListening();
      sim().StartListening();
    }
    sim().ClearRequests();
    SimReply cut;
    // Cut only once part of the body has come, so that the first attempt surely read from
    // the source: a cut before libcurl's first read would leave one pass to count.
    cut.cut_upload_after = 256 * 1024;
    cut.times = 1;
    sim().Script("/up", tav_test::JsonReply("stored"));
    sim().Script("/up", cut);
    // Far more than the socket buffers hold, so that the cut comes while the body is sent.
    MemorySource source(PatternBytes(8 << 20));
    MemorySink sink;
    RequestPtr request = Request(connected ? "POST" : "PUT", "/up");
    source.AttachTo(request.get());
    sink.AttachTo(request.get());
    ASSERT_EQ(Run(request.get()), TAV_OK) << connected << ": " << last_message_;
    EXPECT_EQ(sim().RequestsTo("/api/agent/v1/status").size(), connected ? 1u : 0u) << "location discoveries";
    EXPECT_EQ(sim().RequestsTo("/idp/clients").size(), connected ? 1u : 0u) << "connects";
    EXPECT_EQ(source.passes, 2) << connected;
    EXPECT_EQ(sink.attempts, 2) << connected;
    EXPECT_EQ(sink.body, "stored") << connected;
    const std::vector<SimRequest> seen = sim().RequestsTo("/up");
    ASSERT_EQ(seen.size(), 2u) << connected;
    EXPECT_EQ(seen[0].body.size(), 256u * 1024) << connected << ": bytes before the cut";
    EXPECT_TRUE(seen[1].body == source.bytes) << connected << ": " << seen[1].body.size() << " bytes";
  }
}

// A kept-alive connection that the service closes once the request arrived makes libcurl
// itself send the request again on a fresh one, within the one attempt: it seeks the body
// back to its start, the caller's source as well as a body in memory.
TEST_F(StreamedRoundtrip, KeptConnectionClosedUnansweredMakesLibcurlSendTheWholeBodyAgain) {
  const std::string body = PatternBytes(64 * 1024);
  for (const bool from_source : {true, false}) {
    // Leaves a kept-alive connection to the location, which the next request reuses.
    ASSERT_EQ(Run(Request("GET", "/echo/x").get()), TAV_OK) << last_message_;
    SimReply gone;
    gone.close = true;
    gone.times = 1;
    sim().Script("/up", tav_test::JsonReply("stored"));
    sim().Script("/up", gone);
    sim().ClearRequests();
    MemorySource source(body);
    MemorySink sink;
    tav_http_request_t* raw = nullptr;
    ASSERT_TAV_OK(tav_http_request_alloc("POST", "/up", from_source ? nullptr : body.data(),
                                         from_source ? 0 : static_cast<unsigned>(body.size()), &raw));
    RequestPtr request(raw);
    if (from_source) source.AttachTo(request.get());
    sink.AttachTo(request.get());
    // Bounds for a body resent from the wrong offset, which falls short of its length and
    // leaves the service waiting for the rest: the attempt ends, and no retry follows it.
    ASSERT_TAV_OK(tav_http_request_set_timeout(request.get(), 20000));
    ASSERT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 1, nullptr, nullptr));
    ASSERT_EQ(Run(request.get()), TAV_OK) << from_source << ": " << last_message_;
    EXPECT_EQ(sink.attempts, 1) << "libcurl's own resend is no retry of the library's";
    EXPECT_EQ(sink.body, "stored") << from_source;
    EXPECT_EQ(source.passes, from_source ? 2 : 0);
    const std::vector<SimRequest> seen = sim().RequestsTo("/up");
    ASSERT_EQ(seen.size(), 2u) << from_source;
    EXPECT_NE(seen[0].connection, seen[1].connection) << from_source;
    for (const SimRequest& sent : seen) {
      EXPECT_TRUE(sent.body == body) << from_source << ": " << sent.body.size() << " bytes";
      EXPECT_EQ(sent.Header("Content-Length"), std::to_string(body.size())) << from_source;
    }
  }
}

// A reply cut off in the middle of its body is no reply: the retry's body replaces the part
// the sink got, which it hears of before the next attempt.
TEST_F(StreamedRoundtrip, SinkStartsOverWhenAReplyIsCutOffMidway) {
  const std::string body = PatternBytes(512 * 1024);
  SimReply whole = tav_test::JsonReply(body);
  SimReply dropped = whole;
  dropped.drop = true;
  dropped.times = 1;
  sim().Script("/down", whole);
  sim().Script("/down", dropped);
  struct Seen {
    MemorySink sink;
    size_t before_restart = 0;  // bytes the sink held when the second attempt began
  } seen;
  RequestPtr request = Request("GET", "/down");
  EXPECT_TAV_OK(tav_http_request_set_response_sink(
      request.get(),
      [](void* self, long long offset, const void* data, size_t size) {
        auto* s = static_cast<Seen*>(self);
        if (data == nullptr && s->sink.attempts == 1) s->before_restart = s->sink.body.size();
        return MemorySink::Write(&s->sink, offset, data, size);
      },
      &seen));
  ResponsePtr response;
  ASSERT_EQ(Run(request.get(), &response), TAV_OK) << last_message_;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(seen.before_restart, body.size() / 2);
  EXPECT_EQ(seen.sink.attempts, 2);
  EXPECT_EQ(seen.sink.gaps, 0);
  EXPECT_TRUE(seen.sink.body == body) << seen.sink.body.size() << " bytes";
  EXPECT_EQ(sim().RequestsTo("/down").size(), 2u);
}

unsigned char AskForMore(const tav_error_t*, unsigned, void* asked) {
  ++*static_cast<int*>(asked);
  return 1;
}

// A callback that asks to abort ends the call at once: neither the automatic retries nor a
// retry callback that asks for more repeat the exchange. A source that breaks its contract
// fails the call with code 6 and sends no more than it announced.
TEST_F(StreamedRoundtrip, CallbacksEndTheCallAtOnce) {
  sim().Script("/up", tav_test::JsonReply(PatternBytes(256 * 1024)));
  const long long kSize = 1 << 20;
  const struct {
    const char* what;
    long long source_abort_at;
    bool overfill;
    long long announced;  // length given with the source
    bool sink_abort_at_start;
    long long sink_abort_at;
    int code;
    const char* message;
  } cases[] = {
      {"source at once", 0, false, kSize, false, -1, TAV_ERROR_ABORTED, "request is aborted by its body source"},
      {"source midway", kSize / 2, false, kSize, false, -1, TAV_ERROR_ABORTED, "request is aborted by its body source"},
      {"source chunked", kSize / 2, false, -1, false, -1, TAV_ERROR_ABORTED, "request is aborted by its body source"},
      {"sink at the start", -1, false, kSize, true, -1, TAV_ERROR_ABORTED, "request is aborted by its response sink"},
      {"sink midway", -1, false, kSize, false, 100 * 1024, TAV_ERROR_ABORTED,
       "request is aborted by its response sink"},
      {"source short", -1, false, kSize + 10, false, -1, TAV_ERROR_INVALID_ARGUMENT,
       "body source ended at byte 1048576 of the 1048586 announced"},
      {"source overfills", -1, true, kSize, false, -1, TAV_ERROR_INVALID_ARGUMENT, "body source gave "},
  };
  for (const auto& c : cases) {
    sim().ClearRequests();
    MemorySource source(PatternBytes(kSize));
    source.abort_at = c.source_abort_at;
    source.overfill = c.overfill;
    MemorySink sink;
    sink.abort_at_start = c.sink_abort_at_start;
    sink.abort_at = c.sink_abort_at;
    RequestPtr request = Request("POST", "/up");
    source.AttachTo(request.get(), c.announced);
    sink.AttachTo(request.get());
    // Only an abort is sure to end the call whatever the retry callback says; the broken
    // source is a failure like others, which no retry callback here asks to repeat.
    int asked = 0;
    if (c.code == TAV_ERROR_ABORTED)
      EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 60000, AskForMore, &asked));
    for (Roundtrip roundtrip : {tav_client_http_roundtrip, tav_client_http_roundtrip_ex}) {
      sink.attempts = 0;
      ResponsePtr response;
      EXPECT_EQ(Run(request.get(), &response, roundtrip), c.code) << c.what;
      EXPECT_EQ(last_message_.rfind(c.message, 0), 0u) << c.what << ": " << last_message_;
      EXPECT_FALSE(response) << c.what;
      EXPECT_EQ(sink.attempts, 1) << c.what;
    }
    EXPECT_EQ(asked, 0) << c.what;
    EXPECT_LE(source.passes, 2) << c.what;
    EXPECT_LE(source.furthest, c.announced < 0 ? kSize : c.announced) << c.what;
  }
}

}  // namespace

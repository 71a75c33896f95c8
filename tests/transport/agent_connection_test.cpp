// One connection to the stand-in service: location discovery, what a request carries on
// the wire, how replies and failures come back.
#include "transport/agent_connection.h"
#include "transport/verbose_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "api/error.h"
#include "support/agent_sim.h"
#include "support/failure_of.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::AgentSim;
using tav_test::FailureOf;
using tav_test::LogCapture;
using tav_test::ScopedEnv;
using tav_test::SimReply;
using tav_test::SimRequest;

// Fills in the three parts that nearly every test needs; the remaining fields keep their defaults
// and are set by the tests that are about them.
TavRequest Request(const std::string& method, const std::string& path, const std::string& body = "") {
  TavRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  return request;
}

// Runs the request and returns the exception it must end with.
TavErrorException RawFailure(TavConnection& connection, const TavRequest& request) {
  return FailureOf([&] { connection.PerformRaw(request); }, request.method + " " + request.path);
}

// Gives each test its own service and a connection that has already discovered its location. The
// recorded requests start out empty, so a test sees what it sent itself.
class AgentConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // A default reply, answered with status 200 and used by the tests that look at the request and
    // not at the answer.
    sim_.Script("/api/x", SimReply{});
    connection_ = CreateTavConnection(sim_.SocketPath(), 32);
    // Creating the connection has already sent a status request over the socket. Without clearing
    // it, OnlyRequest would count two.
    sim_.ClearRequests();
  }
  SimRequest OnlyRequest() const {
    std::vector<SimRequest> requests = sim_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    // The EXPECT above does not end the function, so an empty list must not be indexed. An empty
    // request makes the comparisons in the caller fail instead.
    return requests.empty() ? SimRequest{} : requests[0];
  }

  // Members are destroyed in reverse order: the connection goes before the service it talks to,
  // and settings and environment are restored last. The environment guards come before sim_ for
  // the same reason.
  tav_test::SettingsReset settings_;
  ScopedEnv unit_env_{"VELNOR_CONNECT_UNIT_NAME", nullptr};
  ScopedEnv home_env_{"VELNOR_HOME", nullptr};
  AgentSim sim_;
  std::shared_ptr<TavConnection> connection_;
};

TEST_F(AgentConnection, DiscoversTheLocationOverTheSocket) {
  // The number is the highest log level captured: 0 is enough for err, 2 includes inf, 3 also dbg.
  LogCapture log(2);
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
  EXPECT_EQ(connection->GetLocation(), sim_.Location());
  // Compares the whole list, so a second line at this level would fail the test too.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"level=inf; message=Velnor location: " + sim_.Location()});
  SimRequest status = OnlyRequest();
  EXPECT_EQ(status.listener, "unix");
  EXPECT_EQ(status.method, "GET");
  EXPECT_EQ(status.target, "/api/agent/v1/status");
}

TEST_F(AgentConnection, DefaultSocketLiesUnderTheHomeDirectory) {
  tav_test::TempDir home;
  std::filesystem::create_directories(home.File("var/run/velnor"));
  // Instead of starting a second service, the default path is linked to the socket of the running
  // one.
  std::filesystem::create_symlink(sim_.SocketPath(), home.File("var/run/velnor/velnor.sock"));
  tav_set_home(home.path().c_str());
  // An empty path selects the default under the home directory. The fixture has unset VELNOR_HOME,
  // so the directory set above is the one that counts.
  EXPECT_EQ(CreateTavConnection("", 32)->GetLocation(), sim_.Location());
  EXPECT_EQ(OnlyRequest().listener, "unix");
}

TEST_F(AgentConnection, OtherRequestsGoToTheLocation) {
  HttpReply reply = connection_->PerformRaw(Request("GET", "api/x"));
  // The missing slash is added on the wire, while the reply names the request as the caller wrote
  // it.
  EXPECT_EQ(reply.url, "GET api/x");
  SimRequest seen = OnlyRequest();
  EXPECT_EQ(seen.listener, "tcp");
  EXPECT_EQ(seen.target, "/api/x");
}

// A connection over the socket is closed after its request unless VELNOR_REUSE_UNIX_SOCKETS
// is set, and the variable is read at every request, so that setting it takes effect on a
// connection that exists already.
TEST_F(AgentConnection, SocketRequestsTakeAFreshConnectionUnlessReuseIsSet) {
  sim_.Script("/api/socket", SimReply{});
  auto socket_request = [] {
    TavRequest request = Request("GET", "/api/socket");
    // sso is what sends a request through the socket instead of to the discovered location.
    request.sso = true;
    return request;
  };
  // Collects the connection number of each request since the last call and then forgets the
  // requests, so that the next case counts from zero.
  auto connections_of = [&] {
    std::vector<int> ids;
    for (const SimRequest& seen : sim_.RequestsTo("/api/socket")) {
      EXPECT_EQ(seen.listener, "unix");
      ids.push_back(seen.connection);
    }
    sim_.ClearRequests();
    return ids;
  };
  // "0" counts as unset. The last case repeats the first after reuse was on, to show that
  // switching it off again takes effect too.
  const struct {
    const char* reuse;  // VELNOR_REUSE_UNIX_SOCKETS
    bool shared;        // the three requests share one connection
  } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv reuse("VELNOR_REUSE_UNIX_SOCKETS", c.reuse);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connection_->PerformRaw(socket_request()).status, 200);
    const std::vector<int> ids = connections_of();
    ASSERT_EQ(ids.size(), 3u);
    const std::set<int> distinct(ids.begin(), ids.end());
    // Three requests give one distinct number when the connection is shared and three when each
    // opened its own.
    EXPECT_EQ(distinct.size(), c.shared ? 1u : 3u) << (c.reuse ? c.reuse : "unset");
  }
}

TEST_F(AgentConnection, SendsTheCallersLinesThenUserAgentAndUnitName) {
  struct Case {
    const char* setting;
    const char* env;       // nullptr: not set
    const char* expected;  // nullptr: no X-Unit-Name line
  } cases[] = {
      {"unit-a", nullptr, "unit-a"}, {"unit-a", "", nullptr}, {"unit-a", "agent-x", "agent-x"},
      {"", "agent-x", "agent-x"},    {"", nullptr, nullptr},
  };
  // A variable that is set wins over the setting, even when it is empty: with setting "unit-a" and
  // an empty variable no X-Unit-Name is sent. The setting counts only while the variable is unset.
  for (const Case& c : cases) {
    tav_set_unit_name(c.setting);
    ScopedEnv env("VELNOR_CONNECT_UNIT_NAME", c.env);
    sim_.ClearRequests();
    TavRequest request = Request("GET", "/api/x");
    request.headers = {"X-First: 1", "X-Second: 2"};
    connection_->PerformRaw(request);

    SimRequest seen = OnlyRequest();
    std::vector<std::string> ours;
    for (const std::string& line : seen.headers) {
      // Leaves out lines that libcurl adds itself, such as Host. The rest is compared as a list,
      // so its order counts: the caller's lines, User-Agent, unit name.
      if (line.rfind("X-", 0) == 0 || line.rfind("User-Agent", 0) == 0) ours.push_back(line);
    }
    std::vector<std::string> expected = {"X-First: 1", "X-Second: 2", "User-Agent: tav-c/1.0"};
    if (c.expected != nullptr) expected.push_back(std::string("X-Unit-Name: ") + c.expected);
    EXPECT_EQ(ours, expected) << "setting '" << c.setting << "', env " << (c.env ? c.env : "unset");
  }
}

TEST_F(AgentConnection, SendsABodyExceptWithGet) {
  struct Case {
    const char* method;
    const char* body;
    const char* sent_body;
    const char* content_length;  // "" when the line must be absent
  } cases[] = {
      {"GET", "ignored", "", ""}, {"POST", "", "", "0"},    {"POST", "{\"a\":1}", "{\"a\":1}", "7"},
      {"PUT", "put", "put", "3"}, {"PATCH", "p", "p", "1"}, {"DELETE", "", "", "0"},
  };
  // GET drops the body it was given. POST and DELETE without a body still announce Content-Length:
  // 0, and {"a":1} is announced with its 7 bytes.
  for (const Case& c : cases) {
    sim_.ClearRequests();
    EXPECT_EQ(connection_->PerformRaw(Request(c.method, "/api/x", c.body)).status, 200) << c.method;
    SimRequest seen = OnlyRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.sent_body) << c.method;
    EXPECT_EQ(seen.Header("Content-Length"), c.content_length) << c.method;
  }
}

// The caller asked for the interim reply, so it gets that header block before the final one.
TEST_F(AgentConnection, EveryHeaderBlockIsKept) {
  TavRequest request = Request("PUT", "/api/x", "body");
  // Makes the server send an interim 100 reply before the final one, so two header blocks arrive
  // for one request.
  request.headers = {"Expect: 100-continue"};
  HttpReply reply = connection_->PerformRaw(request);
  EXPECT_EQ(reply.status, 200);
  // Guards the indexes 0 to 2 below. The empty entry at 1 is the blank line that closes the first
  // block.
  ASSERT_GE(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[0], "HTTP/1.1 100 Continue");
  EXPECT_EQ(reply.headers[1], "");
  EXPECT_EQ(reply.headers[2].rfind("HTTP/1.1 200", 0), 0u) << reply.headers[2];
  EXPECT_EQ(OnlyRequest().body, "body");
}

// Sequential requests run on the same pooled handle, which keeps its libcurl options from
// one exchange to the next: whatever one request set must be gone in the one after it.
TEST_F(AgentConnection, OneExchangeLeavesNothingToTheNextOnTheSameHandle) {
  int progress_calls = 0;
  auto count_progress = [](unsigned, unsigned, unsigned, unsigned, unsigned char*, void* calls) {
    ++*static_cast<int*>(calls);
  };
  TavRequest loaded = Request("PUT", "/api/x", "put");
  loaded.user = "user";
  loaded.password = "password";
  loaded.sso = true;
  loaded.headers = {"X-Loaded: 1"};
  loaded.progress_callback = count_progress;
  loaded.progress_user_data = &progress_calls;
  sim_.Script("/api/y", SimReply{});
  struct Case {
    TavRequest request;
    const char* method;
    const char* body;
    const char* content_length;  // "" when the line must be absent
    const char* listener;
  } cases[] = {
      {loaded, "PUT", "put", "3", "unix"},
      {Request("GET", "/api/x"), "GET", "", "", "tcp"},
      {Request("HEAD", "/api/x"), "HEAD", "", "", "tcp"},
      {Request("POST", "/api/x", "p"), "POST", "p", "1", "tcp"},
      {Request("GET", "/api/x"), "GET", "", "", "tcp"},
      // The same method again, which leaves its options as they are, to another target.
      {Request("GET", "/api/y"), "GET", "", "", "tcp"},
      {Request("DELETE", "/api/x"), "DELETE", "", "0", "tcp"},
      {Request("HEAD", "/api/x"), "HEAD", "", "", "tcp"},
      {Request("PATCH", "/api/x", "pa"), "PATCH", "pa", "2", "tcp"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    sim_.ClearRequests();
    const int calls_before = progress_calls;
    EXPECT_EQ(connection_->PerformRaw(c.request).status, 200) << c.method;
    SimRequest seen = OnlyRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.request.path) << c.method;
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.Header("Content-Length"), c.content_length) << c.method;
    EXPECT_EQ(seen.listener, c.listener) << c.method;
    const bool first = &c == &cases[0];
    EXPECT_EQ(seen.HasHeader("Authorization"), first) << c.method;
    EXPECT_EQ(seen.HasHeader("X-Loaded"), first) << c.method;
    EXPECT_EQ(progress_calls > calls_before, first) << c.method;
  }
  EXPECT_EQ(log.Count("new cURL handle is created"), 0u);
}

TEST_F(AgentConnection, LargeBodyArrivesWhole) {
  // 3 MiB and 17 bytes: far more than one read or write carries, and not a multiple of a usual
  // buffer size, so the last piece is a short one.
  std::string body(3 * 1024 * 1024 + 17, 'b');
  // Puts a varying letter at each 4093rd byte: 'a' at 0, 'l' at 4093 (4093 % 26 is 11). The
  // distance does not divide buffer sizes that are powers of two, so a lost, repeated or swapped
  // piece changes the content.
  for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
  TavRequest request = Request("POST", "/api/x", body);
  // A header without a value tells libcurl to leave it out. For a body of this size it would
  // otherwise send Expect: 100-continue and hold the body back for an interim reply.
  request.headers = {"Expect: "};
  connection_->PerformRaw(request);
  // EXPECT_EQ would print both bodies, some 6 MB, on a failure.
  EXPECT_TRUE(OnlyRequest().body == body);
}

TEST_F(AgentConnection, BodyIsSentAgainWhenAReusedConnectionClosesUnanswered) {
  sim_.Script("/api/y", SimReply{});
  for (const char* method : {"POST", "PUT"}) {
    // The first request leaves a kept-alive connection that the second one reuses; the
    // server gives it up after reading the second request, so libcurl sends that again on a
    // fresh connection, from the start of its body.
    ASSERT_EQ(connection_->PerformRaw(Request("GET", "/api/x")).status, 200);
    SimReply gone;
    gone.close = true;
    gone.times = 1;
    sim_.Script("/api/y", gone);
    sim_.ClearRequests();
    TavRequest request = Request(method, "/api/y", "grant_type=client_credentials");
    // Bounds a body resent from the wrong offset, which falls short of its length and leaves
    // the server waiting for the rest.
    request.timeout_ms = 20000;
    EXPECT_EQ(connection_->PerformRaw(request).status, 200) << method;
    const std::vector<SimRequest> seen = sim_.RequestsTo("/api/y");
    ASSERT_EQ(seen.size(), 2u) << method;
    EXPECT_EQ(seen[0].body, "grant_type=client_credentials") << method;
    EXPECT_EQ(seen[1].body, "grant_type=client_credentials") << method;
  }
}

TEST_F(AgentConnection, HeadReturnsTheStatus) {
  SimReply reply;
  reply.status = 204;
  sim_.Script("/api/head", reply);
  EXPECT_EQ(connection_->PerformRaw(Request("HEAD", "/api/head")).status, 204);
  EXPECT_EQ(OnlyRequest().method, "HEAD");
}

TEST_F(AgentConnection, SendsUserAndPasswordAsBasicAuthorization) {
  TavRequest request = Request("GET", "/api/x");
  request.user = "u";
  request.password = "p";
  connection_->PerformRaw(request);
  // dTpw is the Base64 form of "u:p", user and password joined by a colon.
  EXPECT_EQ(OnlyRequest().Header("Authorization"), "Basic dTpw");
}

TEST_F(AgentConnection, ReturnsFailedRepliesWithTheirRetryAfter) {
  SimReply busy;
  busy.status = 503;
  busy.body = "busy";
  busy.retry_after_s = 7;
  sim_.Script("/api/busy", busy);

  // PerformRaw hands back an error status as an ordinary reply, while Perform further down turns
  // the same reply into an exception. Both carry the Retry-After of 7 seconds as 7000 ms.
  HttpReply reply = connection_->PerformRaw(Request("GET", "/api/busy"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.retry_after_ms, 7000);
  EXPECT_EQ(reply.body, "busy");
  EXPECT_EQ(reply.url, "GET /api/busy");
  ASSERT_FALSE(reply.headers.empty());
  EXPECT_EQ(reply.headers.front(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), "Retry-After: 7"), reply.headers.end());
  // The blank line that ends the header block is kept as an empty entry.
  EXPECT_EQ(reply.headers.back(), "");

  const TavErrorException busy_failure = FailureOf([&] { connection_->Perform(Request("GET", "/api/busy")); });
  EXPECT_EQ(busy_failure.http_status, 503);
  EXPECT_EQ(busy_failure.code, TAV_ERROR_SERVER);
  EXPECT_EQ(busy_failure.retry_after_ms, 7000);
  // The next reply has no Retry-After line, and the value of the previous one must not linger.
  EXPECT_EQ(connection_->PerformRaw(Request("GET", "/api/x")).retry_after_ms, 0);
}

TEST_F(AgentConnection, SocketThatCannotBeReachedIsNamedWithTheReason) {
  const std::string missing = sim_.WorkDir() + "/no-such.sock";
  const std::string not_a_socket = sim_.WorkDir() + "/plain-file.sock";
  // connect on a path that exists but is no socket gives ECONNREFUSED on Linux, the same as a
  // socket without a listener; a missing path gives ENOENT.
  tav_test::WriteFile(not_a_socket, "");
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {{missing, "No such file or directory"}, {not_a_socket, "Connection refused"}};
  for (const Case& c : cases) {
    LogCapture log(0);
    const TavErrorException e = FailureOf([&] { CreateTavConnection(c.path, 32); });
    EXPECT_EQ(e.code, TAV_ERROR_CONNECTION);
    const std::string named = " (UNIX socket " + c.path + ": " + c.reason + ")";
    // Keeps the subtraction in the next line from wrapping below zero. Just the end of the
    // description is compared, as the text before it can be libcurl's own.
    ASSERT_GT(e.description.size(), named.size()) << e.description;
    EXPECT_EQ(e.description.substr(e.description.size() - named.size()), named) << e.description;
    std::vector<std::string> lines = log.Lines();
    // The failure is logged once, with the same text that the exception carries.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "level=err; message=failed to perform request GET /api/agent/v1/status: '" + e.description + "'");
  }
}

TEST_F(AgentConnection, OnlyWebProtocolsAreSpoken) {
  for (const char* location : {"ftp://127.0.0.1:1", "file:///etc", "dict://127.0.0.1:1"}) {
    sim_.SetLocation(location);
    // Still succeeds: creating the connection asks the socket and does not try the location it is
    // told. The protocol is refused at the first request that goes there.
    std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
    LogCapture log(0);
    TavErrorException e = RawFailure(*connection, Request("GET", "/hostname"));
    EXPECT_EQ(e.code, TAV_ERROR_UNSUPPORTED_PROTOCOL) << location;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"level=err; message=failed to perform request GET /hostname: '" +
                                                    e.description + "'"});
  }
}

TEST_F(AgentConnection, TimeOutComesFromTheRequestElseTheSetting) {
  SimReply hang;
  hang.hang = true;
  sim_.Script("/api/hang", hang);
  // Zero means "not given". A limit of 200 ms is taken from the request, then from the setting; in
  // the last case both are present and the request wins, or the test would hang for ten minutes.
  struct Case {
    int64_t request_ms;
    unsigned setting_ms;
  } cases[] = {{200, 0}, {0, 200}, {200, 600000}};
  for (const Case& c : cases) {
    tav_set_timeout(c.setting_ms);
    TavRequest request = Request("GET", "/api/hang");
    request.timeout_ms = c.request_ms;
    EXPECT_EQ(RawFailure(*connection_, request).code, TAV_ERROR_CONNECTION);
  }
}

// A value other than 0 in *abort asks for the transfer to stop.
void AbortAtOnce(unsigned, unsigned, unsigned, unsigned, unsigned char* abort, void*) { *abort = 1; }

// What KeepTotals has gathered over one or more transfers; the test owns it and passes its address
// as user data.
struct Totals {
  unsigned download_total = 0;
  unsigned upload_total = 0;
  int calls = 0;
};
void KeepTotals(unsigned download_total, unsigned, unsigned upload_total, unsigned, unsigned char*, void* data) {
  auto* totals = static_cast<Totals*>(data);
  // Callbacks can come before a size is known and then report 0. Keeping the maximum makes the
  // result independent of when the last call came.
  totals->download_total = std::max(totals->download_total, download_total);
  totals->upload_total = std::max(totals->upload_total, upload_total);
  ++totals->calls;
}

TEST_F(AgentConnection, ProgressCallbackSeesTheTransferAndCanStopIt) {
  SimReply reply;
  reply.body = std::string(1000, 'r');
  sim_.Script("/api/progress", reply);
  Totals totals;
  TavRequest request = Request("POST", "/api/progress", "12345");
  request.progress_callback = &KeepTotals;
  request.progress_user_data = &totals;
  EXPECT_EQ(connection_->PerformRaw(request).body.size(), 1000u);
  EXPECT_GT(totals.calls, 0);
  // The totals are the sizes of the two bodies: 5 bytes of "12345" sent, 1000 bytes received.
  EXPECT_EQ(totals.upload_total, 5u);
  EXPECT_EQ(totals.download_total, 1000u);

  // The caller's own abort is no connection failure that could be retried; the handle
  // stays usable and goes back to the pool.
  request.progress_callback = &AbortAtOnce;
  EXPECT_THROW(connection_->PerformRaw(request), CallerAbortException);
  // Starts after the abort, so the count below concerns the request that follows it.
  LogCapture log;
  request.progress_callback = &KeepTotals;
  EXPECT_EQ(connection_->PerformRaw(request).body.size(), 1000u);
  EXPECT_EQ(log.Count("new cURL handle is created"), 0u);
}

TEST_F(AgentConnection, RefusesLineBreaksInHeaderLinesBeforeSending) {
  TavRequest request = Request("GET", "/api/x");
  // Sent as it stands, this one entry would become two header lines.
  request.headers = {"X-A: 1\r\nX-Injected: 1"};
  EXPECT_EQ(RawFailure(*connection_, request).code, TAV_ERROR_INVALID_ARGUMENT);
  {
    // The unit name from the environment ends up in a header as well and has to pass the same
    // test. The block restores the variable; otherwise the good request at the end would be
    // refused too.
    ScopedEnv env("VELNOR_CONNECT_UNIT_NAME", "unit\r\nX-Injected: 1");
    EXPECT_EQ(RawFailure(*connection_, Request("GET", "/api/x")).code, TAV_ERROR_INVALID_ARGUMENT);
  }
  // A method in small letters is refused in the same way.
  EXPECT_EQ(RawFailure(*connection_, Request("get", "/api/x")).code, TAV_ERROR_INVALID_ARGUMENT);
  // None of the three reached the service, so the refusal came before sending.
  EXPECT_TRUE(sim_.Requests().empty());
  // The handle went back to the pool: the next request runs on it.
  LogCapture log;
  EXPECT_EQ(connection_->PerformRaw(Request("GET", "/api/x")).status, 200);
  EXPECT_EQ(log.Count("new cURL handle is created"), 0u);
}

TEST_F(AgentConnection, RefreshTakesTheNewLocationAndKeepsTheOldOneOnFailure) {
  std::string first = connection_->GetLocation();
  sim_.SetLocation("http://127.0.0.1:1");
  {
    LogCapture log(2);
    // Asks over the socket, so it succeeds although nothing has to answer at the new address.
    connection_->RefreshLocation();
    EXPECT_EQ(log.Count("level=inf; message=Refreshed velnor location: http://127.0.0.1:1"), 1u);
  }
  EXPECT_EQ(connection_->GetLocation(), "http://127.0.0.1:1");

  // Valid JSON without a location. The refresh must reject it before it replaces the address in
  // use.
  SimReply broken;
  broken.body = "{\"where\":1}";
  sim_.Script("/api/agent/v1/status", broken);
  EXPECT_EQ(FailureOf([&] { connection_->RefreshLocation(); }).code, TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(connection_->GetLocation(), "http://127.0.0.1:1");
}

TEST_F(AgentConnection, SocketRequestsRecoverFromAnyReportedLocation) {
  // The socket decides where these requests go, so a location it cannot serve never stops
  // the next rediscovery.
  const std::string good = connection_->GetLocation();
  // An unsupported protocol, an address that does not answer, and one that does not even parse
  // because the bracket is not closed. Each is accepted as reported, and the next refresh has to
  // work all the same.
  for (const char* location : {"ftp://127.0.0.1/", "https://127.0.0.1:1", "http://[::1"}) {
    sim_.SetLocation(location);
    connection_->RefreshLocation();
    EXPECT_EQ(connection_->GetLocation(), location);
    sim_.SetLocation(good);
    // Drops the status request of the first refresh, so that OnlyRequest sees the second alone.
    sim_.ClearRequests();
    connection_->RefreshLocation();
    EXPECT_EQ(connection_->GetLocation(), good) << location;
    // The host name is fixed for socket requests and not taken from the reported location, which
    // is why a malformed one cannot get in the way.
    EXPECT_EQ(OnlyRequest().Header("Host"), "localhost") << location;
  }
}

TEST_F(AgentConnection, BadStatusReplyMeansNoConnection) {
  struct Case {
    int status;
    const char* body;
    int code;
  } cases[] = {{200, "[]", TAV_ERROR_BAD_RESPONSE}, {200, "{}", TAV_ERROR_BAD_RESPONSE}, {500, "", TAV_ERROR_SERVER}};
  for (const Case& c : cases) {
    SimReply reply;
    reply.status = c.status;
    reply.body = c.body;
    // Answers the one status request of this case; after that the service reports its location
    // again.
    reply.times = 1;
    sim_.Script("/api/agent/v1/status", reply);
    EXPECT_EQ(FailureOf([&] { CreateTavConnection(sim_.SocketPath(), 32); }, c.body).code, c.code) << c.body;
  }
}

// The name decides: it is compared as a whole, without regard to case or to blanks around it, so
// X-Authorization-Hint stays visible. Name, spacing and line ending are kept, and the value is
// replaced in full, including its scheme.
TEST(RedactHeaderLine, BlanksOnlyCredentialValues) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"Authorization: Bearer abc\r\n", "Authorization: <redacted>\r\n"},
      {"authorization: Basic dTpw", "authorization: <redacted>"},
      {"Proxy-Authorization: Basic x\n", "Proxy-Authorization: <redacted>\n"},
      {"X-Forward-Authorization: Totp dTpwOjEyMw==\r\n", "X-Forward-Authorization: <redacted>\r\n"},
      {"x-forward-authorization: RefreshToken {\"refreshToken\":\"r\"}\r\n", "x-forward-authorization: <redacted>\r\n"},
      {"Authorization : Bearer abc\r\n", "Authorization : <redacted>\r\n"},
      {" AUTHORIZATION\t: Bearer abc", " AUTHORIZATION\t: <redacted>"},
      {"Cookie: session=abc\r\n", "Cookie: <redacted>\r\n"},
      {"Set-Cookie: session=abc; HttpOnly\r\n", "Set-Cookie: <redacted>\r\n"},
      {"X-Authorization-Hint: visible\r\n", "X-Authorization-Hint: visible\r\n"},
      {"GET /api/x HTTP/1.1\r\n", "GET /api/x HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactHeaderLine(c.line), c.shown);
}

TEST(TraceText, ReceivedContinuationLinesAreRedactedWhole) {
  // An old folded header goes on in lines that start with a blank and name no header: the
  // rest of a cookie or a token would otherwise show.
  struct Case {
    // Received headers come from libcurl line by line, sent ones as a whole block. The last case
    // therefore expects the "> " mark and the redaction on each line within one text.
    curl_infotype type;
    const char* data;
    const char* shown;
  } cases[] = {
      {CURLINFO_HEADER_IN, "Set-Cookie: a=1;\r\n", "< Set-Cookie: <redacted>\r\n"},
      {CURLINFO_HEADER_IN, " session=secret; path=/\r\n", "< \t<redacted>\r\n"},
      {CURLINFO_HEADER_IN, "\tkey: secret\n", "< \t<redacted>\n"},
      {CURLINFO_HEADER_IN, "X-Trace: visible\r\n", "< X-Trace: visible\r\n"},
      {CURLINFO_HEADER_OUT, "GET / HTTP/1.1\r\nCookie: s=1\r\n\r\n",
       "> GET / HTTP/1.1\r\n> Cookie: <redacted>\r\n> \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceText(c.type, c.data), c.shown) << c.data;
}

TEST_F(AgentConnection, VerboseTraceKeepsCredentialsOut) {
  TavRequest bearer = Request("GET", "/api/x");
  bearer.headers = {"Authorization: Bearer secret-token", "X-Forward-Authorization: Bearer secret-forwarded",
                    "Cookie: session=secret-cookie"};
  TavRequest basic = Request("GET", "/api/x");
  basic.user = "user";
  basic.password = "secret-password";
  for (const TavRequest& request : {bearer, basic}) {
    ScopedEnv verbose("VELNOR_CONNECT_VERBOSE", "1");
    testing::internal::CaptureStderr();
    connection_->PerformRaw(request);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("> GET /api/x HTTP/1.1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("> Authorization: <redacted>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("< HTTP/1.1 200"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("dXNlcjpzZWNyZXQtcGFzc3dvcmQ"), std::string::npos) << trace;  // user:secret-password
    EXPECT_NE(sim_.Requests().back().Header("Authorization"), "") << "the service still gets it";
  }

  ScopedEnv quiet("VELNOR_CONNECT_VERBOSE", "0");
  testing::internal::CaptureStderr();
  connection_->PerformRaw(bearer);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AgentConnection, DebugLineNamesTheTarget) {
  // Level 3 lets dbg lines through. The line is made of the discovered location followed by the
  // path.
  LogCapture log(3);
  connection_->PerformRaw(Request("GET", "/api/x"));
  EXPECT_EQ(log.Count("level=dbg; message=performing GET request to " + sim_.Location() + "/api/x"), 1u);
}

}  // namespace

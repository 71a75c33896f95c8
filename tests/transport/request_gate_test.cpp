// The limit of concurrent exchanges of one connection and the abort of the ones in flight,
// against the stand-in service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "api/error.h"
#include "api/settings.h"
#include "support/agent_sim.h"
#include "support/tav_test.h"
#include "transport/agent_connection.h"

using namespace tav;

namespace {

using tav_test::AgentSim;
using tav_test::Eventually;
using tav_test::LogCapture;
using tav_test::SimReply;
using tav_test::SimRequest;

const char kCutOff[] = "request is aborted from client's side";

TavRequest Request(const std::string& path, bool sso = false) {
  TavRequest request;
  request.method = "GET";
  request.path = path;
  request.sso = sso;
  // A generous bound, so that an abort that does not work fails the test (code 3) instead
  // of hanging it.
  request.timeout_ms = 20000;
  return request;
}

// What one request on its own thread ended with: a status or an error code.
struct Outcome {
  int status = 0;
  int code = 0;
  std::string description;
};

class RequestThread {
 public:
  RequestThread(TavConnection& connection, TavRequest request)
      : thread_([this, &connection, request] {
          try {
            outcome_.status = connection.PerformRaw(request).status;
          } catch (const TavErrorException& e) {
            outcome_.code = e.code;
            outcome_.description = e.description;
          }
        }) {}
  ~RequestThread() {
    if (thread_.joinable()) thread_.join();
  }
  Outcome Join() {
    thread_.join();
    return outcome_;
  }

 private:
  Outcome outcome_;
  std::thread thread_;
};

// Waits until the stand-in has received that many requests to the prefix.
void AwaitRequests(const AgentSim& sim, const std::string& prefix, size_t count) {
  Eventually([&] { return sim.RequestsTo(prefix).size() >= count; });
  ASSERT_EQ(sim.RequestsTo(prefix).size(), count);
}

class RequestGate : public ::testing::Test {
 protected:
  void SetUp() override {
    SimReply hang;
    hang.hang = true;
    sim_.Script("/api/hang", hang);
    sim_.Script("/api/x", SimReply{});
    sim_.Script("/api/after", SimReply{});
  }

  tav_test::SettingsReset settings_;
  AgentSim sim_;
};

TEST_F(RequestGate, LimitOfOneRunsRequestsOneAfterTheOther) {
  SimReply slow;
  slow.delay_ms = 300;
  sim_.Script("/api/slow", slow);
  tav_set_max_concurrent_requests(1);
  std::shared_ptr<TavConnection> connection =
      CreateTavConnection(sim_.SocketPath(), Settings().max_concurrent_requests);
  {
    RequestThread first(*connection, Request("/api/slow"));
    RequestThread second(*connection, Request("/api/slow"));
    EXPECT_EQ(first.Join().status, 200);
    EXPECT_EQ(second.Join().status, 200);
  }
  std::vector<SimRequest> seen = sim_.RequestsTo("/api/slow");
  ASSERT_EQ(seen.size(), 2u);
  // The second one reached the server only after the first one's reply had been sent.
  EXPECT_GE(std::abs(seen[1].received_at - seen[0].received_at), 0.25);
}

TEST_F(RequestGate, SequentialRequestsReuseOneHandle) {
  LogCapture log;
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(connection->PerformRaw(Request("/api/x", i % 2 == 0)).status, 200);
  EXPECT_EQ(log.Count("new cURL handle is created"), 1u);
}

class AbortInFlight : public RequestGate, public ::testing::WithParamInterface<bool> {};

TEST_P(AbortInFlight, CutsOffEveryExchangeAndDropsItsHandle) {
  const bool over_socket = GetParam();
  // Reused connections on both listeners, so that libcurl would send a cut-off request
  // again on a fresh connection if it were let.
  tav_test::ScopedEnv reuse("VELNOR_REUSE_UNIX_SOCKETS", "1");
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
  EXPECT_EQ(connection->PerformRaw(Request("/api/x", over_socket)).status, 200);

  std::vector<std::unique_ptr<RequestThread>> blocked;
  for (int i = 0; i < 3; ++i)
    blocked.push_back(std::make_unique<RequestThread>(*connection, Request("/api/hang", over_socket)));
  AwaitRequests(sim_, "/api/hang", 3);
  LogCapture log;

  connection->AbortAll();
  RequestThread after(*connection, Request("/api/after"));
  for (auto& request : blocked) {
    Outcome outcome = request->Join();
    EXPECT_EQ(outcome.code, TAV_ERROR_ABORTED);
    EXPECT_EQ(outcome.description, kCutOff);
  }
  EXPECT_EQ(after.Join().status, 200);

  // Each cut-off request reports its forgotten handle once.
  EXPECT_EQ(log.Count("an attempt to release a cURL's handle which wasn't borrowed"), 3u);
  EXPECT_EQ(log.Count("an attempt to put back a cURL's handle which wasn't borrowed"), 0u);
  EXPECT_EQ(log.Count("failed to perform request"), 0u);
  EXPECT_EQ(log.Count("cURL's handle is cleaned up"), 3u);
  // All handles were cut off, so the request after the abort needed a new one.
  EXPECT_EQ(log.Count("new cURL handle is created"), 1u);
  EXPECT_EQ(sim_.RequestsTo("/api/hang").size(), 3u) << "an aborted request was sent again";
}

INSTANTIATE_TEST_SUITE_P(OverLoopbackAndSocket, AbortInFlight, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Socket" : "Loopback"; });

// A loopback listener whose accept queue is full: connecting to it hangs.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  ~FullListener() {
    for (int filler : fillers_) close(filler);
    close(listener_);
  }
  std::string Location() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  int fillers_[4] = {-1, -1, -1, -1};
};

TEST_F(RequestGate, AbortEndsAConnectThatHangs) {
  FullListener full;
  sim_.SetLocation(full.Location());
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
  LogCapture log;
  RequestThread connecting(*connection, Request("/api/x"));
  // The exchange holds its handle from here on; the abort must work at any later point of
  // the connect, so that is all the test waits for.
  ASSERT_TRUE(log.Await("performing GET request to " + full.Location() + "/api/x"));
  connection->AbortAll();
  EXPECT_EQ(connecting.Join().code, TAV_ERROR_ABORTED);
}

TEST_F(RequestGate, RequestWaitingAtTheLimitIsNotCutOff) {
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 1);
  RequestThread running(*connection, Request("/api/hang"));
  AwaitRequests(sim_, "/api/hang", 1);
  RequestThread waiting(*connection, Request("/api/after"));
  auto& gate = dynamic_cast<TavConnectionImpl&>(*connection);
  ASSERT_TRUE(Eventually([&] { return gate.WaitingRequests() == 1; }));

  connection->AbortAll();
  EXPECT_EQ(running.Join().code, TAV_ERROR_ABORTED);
  EXPECT_EQ(waiting.Join().status, 200);
}

TEST_F(RequestGate, AbortWithNothingInFlightChangesNothing) {
  LogCapture log;
  std::shared_ptr<TavConnection> connection = CreateTavConnection(sim_.SocketPath(), 32);
  connection->AbortAll();
  EXPECT_EQ(connection->PerformRaw(Request("/api/x")).status, 200);
  EXPECT_EQ(log.Count("new cURL handle is created"), 1u);
  EXPECT_EQ(log.Count("wasn't borrowed"), 0u);
}

}  // namespace

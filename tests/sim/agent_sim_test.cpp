// The stand-in agent-core service and its driver behave as the other tests rely on. These
// tests speak HTTP with libcurl directly, independent of the library's transport.
#include <curl/curl.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/agent_sim.h"
#include "support/tav_test.h"

namespace tav_test {
namespace {

struct Exchange {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  std::string unix_socket;  // empty: TCP
};

struct Outcome {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  curl_off_t retry_after_s = 0;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

Outcome Perform(const AgentSim& sim, const Exchange& exchange) {
  Outcome outcome;
  CURL* curl = curl_easy_init();
  const std::string url = (exchange.unix_socket.empty() ? sim.Location() : "http://localhost") + exchange.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  if (!exchange.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, exchange.unix_socket.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  if (!exchange.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(exchange.body.size()));
  }
  curl_slist* list = nullptr;
  for (const std::string& line : exchange.headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &outcome.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &outcome.headers);
  outcome.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &outcome.retry_after_s);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return outcome;
}

Outcome Get(const AgentSim& sim, const std::string& path) {
  Exchange exchange;
  exchange.path = path;
  return Perform(sim, exchange);
}

bool HasLine(const Outcome& outcome, const std::string& line) {
  for (const std::string& header : outcome.headers) {
    if (header == line) return true;
  }
  return false;
}

class AgentSimTest : public ::testing::Test {
 protected:
  AgentSim sim;
};

TEST_F(AgentSimTest, StatusReportsTheLocationOnBothListeners) {
  Exchange over_socket;
  over_socket.path = "/api/agent/v1/status";
  over_socket.unix_socket = sim.SocketPath();
  const Outcome ipc = Perform(sim, over_socket);
  const Outcome tcp = Get(sim, "/api/agent/v1/status");
  for (const Outcome& outcome : {ipc, tcp}) {
    ASSERT_EQ(outcome.rc, CURLE_OK);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "{\"location\": \"" + sim.Location() + "\"}");
  }
  const std::vector<SimRequest> requests = sim.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, "unix");
  EXPECT_EQ(requests[1].listener, "tcp");

  sim.SetLocation("http://127.0.0.1:1");
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").body, "{\"location\": \"http://127.0.0.1:1\"}");
  sim.Reset();
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").body, "{\"location\": \"" + sim.Location() + "\"}");
}

TEST_F(AgentSimTest, RecordsHeaderLinesAndBodyBytesExactly) {
  Exchange exchange;
  exchange.method = "PUT";
  exchange.path = "/anything?a=%2F&b";
  exchange.headers = {"X-First: 1", "x-lower:no-space", "X-Spaces:   padded", "Expect:",
                      "X-Bytes: caf\xc3\xa9"};
  exchange.body = std::string("\0\x01\xff{\"x\"}\r\n", 9);
  for (const std::string& socket : {std::string(), sim.SocketPath()}) {
    sim.ClearRequests();
    exchange.unix_socket = socket;
    ASSERT_EQ(Perform(sim, exchange).status, 404);
    const std::vector<SimRequest> requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const SimRequest& request = requests[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/anything?a=%2F&b");
    EXPECT_EQ(request.body, exchange.body);
    // curl puts Host first and drops a header given as a bare "Name:".
    const std::vector<std::string> expected = {
        socket.empty() ? "Host: 127.0.0.1:" + std::to_string(sim.Port()) : "Host: localhost",
        "Accept: */*", "X-First: 1", "x-lower:no-space", "X-Spaces:   padded",
        "X-Bytes: caf\xc3\xa9", "Content-Length: 9",
        "Content-Type: application/x-www-form-urlencoded"};
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.Header("X-LOWER"), "no-space");
    EXPECT_TRUE(request.HasHeader("x-first"));
    EXPECT_FALSE(request.HasHeader("Expect"));
    EXPECT_GT(request.received_at, 0);
  }
}

TEST_F(AgentSimTest, ScriptAnswersAsOftenAsItsTimesThenTheBuiltInEndpointDoes) {
  SimReply busy;
  busy.status = 503;
  busy.domain = "AGENT_CORE";
  busy.code = "BUSY";
  busy.debug_msg = "later";
  busy.retry_after_s = 7;
  busy.extra_headers = {"X-Extra: yes"};
  busy.times = 2;
  sim.Script("/api/agent/v1/stat*", busy);
  SimReply post_only;
  post_only.status = 201;
  post_only.method = "POST";
  sim.Script("/api/agent/v1/status", post_only);  // newer, but never matches a GET

  for (int i = 0; i < 2; ++i) {
    const Outcome outcome = Get(sim, "/api/agent/v1/status");
    EXPECT_EQ(outcome.status, 503);
    EXPECT_EQ(outcome.retry_after_s, 7);
    EXPECT_TRUE(HasLine(outcome, "Content-Type: application/json"));
    EXPECT_TRUE(HasLine(outcome, "X-Extra: yes"));
    EXPECT_EQ(outcome.body, "{\"domain\": \"AGENT_CORE\", \"code\": \"BUSY\", \"debug\": {\"msg\": \"later\"}}");
  }
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").status, 200);
  EXPECT_EQ(Get(sim, "/unknown").status, 404);
}

TEST_F(AgentSimTest, DropCutsTheReplyShort) {
  SimReply drop;
  drop.body = "a body that is cut in the middle";
  drop.drop = true;
  sim.Script("/cut", drop);
  EXPECT_EQ(Get(sim, "/cut").rc, CURLE_PARTIAL_FILE);
}

TEST_F(AgentSimTest, HangIsReleasedByStopListeningAndStartListensAgain) {
  SimReply hang;
  hang.hang = true;
  sim.Script("/hang", hang);
  std::future<Outcome> pending = std::async(std::launch::async, [this] { return Get(sim, "/hang"); });
  for (int i = 0; i < 500 && sim.RequestsTo("/hang").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim.RequestsTo("/hang").size(), 1u);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  sim.StopListening();
  EXPECT_EQ(pending.get().rc, CURLE_GOT_NOTHING);
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").rc, CURLE_COULDNT_CONNECT);

  sim.StartListening();
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").status, 200);
  Exchange over_socket;
  over_socket.path = "/api/agent/v1/status";
  over_socket.unix_socket = sim.SocketPath();
  EXPECT_EQ(Perform(sim, over_socket).status, 200);
}

TEST(AgentSimLifetime, ProcessAndWorkDirAreGoneAfterTheDriver) {
  int pid = -1;
  std::string work_dir;
  {
    AgentSim sim;
    pid = sim.Pid();
    work_dir = sim.WorkDir();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(work_dir));
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(work_dir));
}

}  // namespace
}  // namespace tav_test

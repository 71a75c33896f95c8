// 32 threads on one handle while the service fails in every way the stand-in can: each
// call returns a success with the right result or an error record, and afterwards the same
// handle works and nothing is left behind.
#include <gtest/gtest.h>

#include <thread>

#include "support/agent_sim.h"
#include "support/fault_load.h"
#include "support/tav_test.h"

namespace tav_test {
namespace {

std::string Describe(const LoadTally& tally) {
  std::string text = std::to_string(tally.calls) + " calls;";
  for (const auto& [code, count] : tally.by_code) {
    text += " code " + std::to_string(code) + ": " + std::to_string(count);
  }
  for (const std::string& sample : tally.wrong_samples) text += "\n  " + sample;
  return text;
}

void AppendBody(const void* body, unsigned int length, void* out) {
  static_cast<std::string*>(out)->assign(static_cast<const char*>(body), length);
}

TEST(FaultsUnderLoadTest, EveryCallReturnsAndTheHandleRecovers) {
  SettingsReset settings;
  AgentSim sim;
  ASSERT_TAV_OK(tav_set_ipc_path(sim.SocketPath().c_str()));
  FaultCycleOptions options;
  tav_error_free(tav_set_max_concurrent_requests(static_cast<unsigned short>(options.in_flight_limit)));
  // The thread sanitizer starts a thread of its own with the first thread a program starts;
  // one started and joined here puts it into the baseline.
  std::thread([] {}).join();
  const int descriptors = OpenDescriptors();
  const int threads = ThreadCount();
  {
    RetryLineCounter retries;
    tav_client_t* client = nullptr;
    ASSERT_TAV_OK(tav_connect_sso(&client));
    {
      CallLoad load(client, sim.AgentId(), 32);
      ASSERT_TRUE(load.AwaitCalls(options.calls_per_phase));
      const std::string stuck = RunFaultCycle(sim, client, load, retries, options);
      load.Stop();
      EXPECT_EQ(stuck, "") << "no progress in this phase";
      const LoadTally tally = load.Tally();
      EXPECT_EQ(tally.wrong, 0u) << Describe(tally);
      EXPECT_GT(tally.by_code.count(0), 0u) << Describe(tally);
    }

    EXPECT_TAV_OK(tav_client_ping(client));
    tav_http_request_t* request = nullptr;
    ASSERT_TAV_OK(tav_http_request_alloc("GET", "/echo/after", nullptr, 0, &request));
    tav_http_response_t* response = nullptr;
    EXPECT_TAV_OK(tav_client_http_roundtrip(client, request, &response));
    int status = 0;
    std::string body;
    if (response != nullptr) {
      EXPECT_TAV_OK(tav_http_response_get_status_code(response, &status));
      EXPECT_TAV_OK(tav_http_response_get_body(response, &AppendBody, &body));
    }
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"/echo/after\""), std::string::npos) << body;
    tav_http_response_free(response);
    tav_http_request_free(request);
    char token[4096];
    unsigned int required = 0;
    EXPECT_TAV_OK(tav_client_get_auth_token(client, nullptr, token, sizeof token, &required));
    EXPECT_TAV_OK(tav_client_destroy(client));
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace tav_test

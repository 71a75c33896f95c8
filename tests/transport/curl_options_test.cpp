// The receiving callbacks both transports install on their libcurl handles, run through
// each transport against the stand-in service.
#include "transport/curl_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/agent_sim.h"
#include "support/allocation_limit.h"
#include "support/tav_test.h"
#include "transport/agent_connection.h"
#include "transport/curl_wrapper.h"

using namespace tav;

namespace {

using tav_test::AgentSim;
using tav_test::SimReply;

// Sends GET path and returns the reply's status.
using Get = std::function<int(const std::string& path)>;

struct Transport {
  const char* name;
  // The transport, set up against the stand-in service.
  std::function<Get(AgentSim& sim)> open;
};

class SharedReceiver : public ::testing::TestWithParam<Transport> {
 protected:
  tav_test::SettingsReset settings_;
  AgentSim sim_;
};

TEST_P(SharedReceiver, OutOfMemoryWhileReceivingFailsTheExchangeAndKeepsTheHandleUsable) {
  if (!tav_test::ScopedAllocationLimit::LimitInEffect()) GTEST_SKIP() << "allocations cannot be made to fail here";
  sim_.Script("/api/x", SimReply{});
  const Get get = GetParam().open(sim_);
  SimReply big_body;
  big_body.body = std::string(2 << 20, 'b');
  SimReply big_header;
  big_header.extra_headers = {"X-Big: " + std::string(80 << 10, 'h')};
  struct {
    const SimReply& reply;
    size_t limit;
  } cases[] = {{big_body, 1 << 20}, {big_header, 64 << 10}};
  for (const auto& c : cases) {
    sim_.Script("/api/big", c.reply);
    {
      tav_test::ScopedAllocationLimit limit(c.limit);
      EXPECT_THROW(get("/api/big"), std::bad_alloc) << c.limit;
    }
    tav_test::LogCapture log;
    EXPECT_EQ(get("/api/x"), 200) << c.limit;
    EXPECT_EQ(log.Count("new cURL handle is created"), 0u) << c.limit;
  }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, SharedReceiver,
                         ::testing::Values(Transport{"AgentConnection",
                                                     [](AgentSim& sim) -> Get {
                                                       std::shared_ptr<TavConnection> connection =
                                                           CreateTavConnection(sim.SocketPath(), 32);
                                                       return [connection](const std::string& path) {
                                                         TavRequest request;
                                                         request.method = "GET";
                                                         request.path = path;
                                                         return connection->PerformRaw(request).status;
                                                       };
                                                     }},
                                           Transport{"CurlWrapper",
                                                     [](AgentSim& sim) -> Get {
                                                       auto curl = std::make_shared<Curl>(true, true);
                                                       const std::string location = sim.Location();
                                                       return [curl, location](const std::string& path) {
                                                         return curl->Perform("GET", location + path, {}, "", 0).status;
                                                       };
                                                     }}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace

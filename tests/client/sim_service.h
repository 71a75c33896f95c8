// A service-backed client over a real connection to the stand-in service, started once per
// test suite, for the tests that check what the operations put on the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client_handle.h"
#include "client/tav_client.h"
#include "support/agent_sim.h"
#include "support/tav_test.h"

using namespace tav;

namespace tav_test {

class SimServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new AgentSim; }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    sim_->Reset();
    handle.client = std::make_unique<TavClient>(CreateTavConnection(sim_->SocketPath(), 32));
    client().SetAccessToken("wire-token");
    sim_->ClearRequests();
  }

  TavClient& client() { return static_cast<TavClient&>(*handle.client); }

  // Connects as a user of the stand-in, so that its protected endpoints accept the token.
  void ConnectAsUser() {
    sim_->AddUser("user", "secret");
    client().ConnectBasic("user", "secret");
    sim_->ClearRequests();
  }
  AgentSim& sim() { return *sim_; }

  // The one request recorded for the target prefix.
  SimRequest OnlyRequestTo(const std::string& prefix) {
    std::vector<SimRequest> requests = sim_->RequestsTo(prefix);
    EXPECT_EQ(requests.size(), 1u) << prefix;
    return requests.empty() ? SimRequest{} : requests[0];
  }

  // Header lines of the request whose names are among the given ones, in the order sent.
  static std::vector<std::string> LinesNamed(const SimRequest& request, const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (const std::string& line : request.headers) {
      for (const std::string& name : names) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) lines.push_back(line);
      }
    }
    return lines;
  }

  SettingsReset settings;
  ScopedEnv unit_env{"VELNOR_CONNECT_UNIT_NAME", nullptr};
  tav_client handle;

 private:
  static AgentSim* sim_;
};

inline AgentSim* SimServiceTest::sim_ = nullptr;

inline SimReply JsonReply(const std::string& body, int status = 200) {
  SimReply reply;
  reply.status = status;
  reply.body = body;
  reply.content_type = "application/json";
  return reply;
}

}  // namespace tav_test

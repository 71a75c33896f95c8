// A serverless client on a scratch home, with the stand-in management server shared by the
// tests of one suite.
#pragma once

#include <memory>
#include <string>

#include "support/mgmt_sim.h"
#include "support/tav_test.h"
#include "tav.h"

namespace tav_test {

struct ClientDestroy {
  void operator()(tav_client_t* client) const { tav_error_free(tav_client_destroy(client)); }
};
using ClientPtr = std::unique_ptr<tav_client_t, ClientDestroy>;

class DirectClientHome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new MgmtSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  DirectClientHome() {
    sim_->Reset();
    EXPECT_TAV_OK(tav_set_home(home_.path().c_str()));
  }

  static MgmtSim& Sim() { return *sim_; }

  // Serverless mode connects nothing, so any connect export gives a serverless client.
  static ClientPtr NewClient() {
    tav_client_t* client = nullptr;
    Error error(tav_connect_sso(&client));
    EXPECT_TRUE(error.ok()) << Describe(error.record);
    return ClientPtr(client);
  }

  // A registration as a successful one leaves it, with an OAuth2 client the stand-in knows.
  void WriteRegistration(const std::string& server, bool cloud, const std::string& idp_address,
                         const std::string& client_id = "agent-client",
                         const std::string& client_secret = "agent-secret") const {
    Sim().AddClient(client_id, client_secret);
    Write("var/velnor/reg.yml", std::string("version: 2\nid: 0f8fad5b-d9cb-469f-a165-70867728950e\n") +
                                    "registration:\n  iscloud: " + (cloud ? "true" : "false") + "\n  server: \"" +
                                    server + "\"\n");
    Write("var/velnor/oauth.yml", "idp:\n  addr: \"" + idp_address + "\"\n  name: idp\nclient:\n  id: \"" + client_id +
                                      "\"\n  secret: \"" + client_secret + "\"\n");
  }

  std::string Path(const std::string& relative) const { return home_.File(relative); }
  void Write(const std::string& relative, const std::string& content) const { WriteFile(Path(relative), content); }
  std::string Read(const std::string& relative) const { return ReadFile(Path(relative)); }

  static std::string Config(const std::string& key) {
    char buffer[1024];
    unsigned required = 0;
    Error error(tav_config_get_value(key.c_str(), buffer, sizeof buffer, &required));
    return error.ok() ? buffer : "<" + error.message() + ">";
  }

  // A string-out client operation's value, or "<code: message>" when it fails.
  template <typename Operation>
  static std::string Out(Operation operation) {
    char buffer[1024];
    unsigned required = 0;
    Error error(operation(buffer, static_cast<unsigned>(sizeof buffer), &required));
    return error.ok() ? std::string(buffer) : "<" + std::to_string(error.code()) + ": " + error.message() + ">";
  }

 private:
  static inline MgmtSim* sim_ = nullptr;
  SettingsReset settings_;
  TempDir home_;
  ScopedEnv serverless_{"VEL_SERVERLESS", "1"};
};

}  // namespace tav_test

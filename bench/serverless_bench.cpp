// Cost of building a serverless client on a home that holds a registration: it loads the
// service configuration, the registration and OAuth files and the proxy file, and makes
// its libcurl handle.
#include <benchmark/benchmark.h>

#include <string>

#include "support/tav_test.h"
#include "tav.h"

namespace {

// Lays out a registered home in a temporary folder and points the library's settings at it. The
// benchmark builds one such home, then connects and destroys a client on it in every iteration.
// The home must outlive those clients' creation, since the settings name its folder.
class RegisteredHome {
 public:
  RegisteredHome() : serverless_("VEL_SERVERLESS", "1") {
    tav_error_free(tav_set_home(home_.path().c_str()));
    tav_test::WriteFile(home_.File("etc/velnor.yaml"),
                        "tls:\n  insecure-skip-verify: no\nenv:\n  http-proxy: http://proxy.example:3128\n");
    tav_test::WriteFile(home_.File("var/velnor/http-proxy.yaml"), "http-proxy: http://proxy.example:8080\n");
    tav_test::WriteFile(home_.File("var/velnor/reg.yml"),
                        "version: 2\nid: 0f8fad5b-d9cb-469f-a165-70867728950e\nregistration:\n  iscloud: false\n"
                        "  server: https://server.example:9877\n  clusterid: cluster\n  tenantid: tenant\n"
                        "  metadata:\n    zmq_gateway:\n      addresses:\n        - tcp://gw1.example:5555\n"
                        "        - tcp://gw2.example:5555\n      public_key: gateway-key\n"
                        "  client_metadata:\n    zmq_agent_public_key: agent-key\n  deploymenttag: tag\n");
    tav_test::WriteFile(home_.File("var/velnor/oauth.yml"),
                        "idp:\n  addr: https://server.example:9877\n  name: idp\n"
                        "client:\n  id: 5d4c3b2a-client\n  secret: client-secret\n");
  }
  // Runs before the members are destroyed, so the settings are reset while the folder still
  // exists.
  ~RegisteredHome() { tav_test::ResetSettings(); }

 private:
  tav_test::TempDir home_;
  tav_test::ScopedEnv serverless_;
};

void BM_CreateServerlessClient(benchmark::State& state) {
  // Built outside the loop, so that writing the files isn't timed.
  RegisteredHome home;
  for (auto _ : state) {
    tav_client_t* client = nullptr;
    tav_error_t* error = tav_connect_sso(&client);
    if (error != nullptr) {
      state.SkipWithError(error->message != nullptr ? error->message : "connect failed");
      tav_error_free(error);
      break;
    }
    // Inside the timed loop, so the result includes tearing the client down as well as building
    // it.
    tav_error_free(tav_client_destroy(client));
  }
}
BENCHMARK(BM_CreateServerlessClient);

}  // namespace

BENCHMARK_MAIN();

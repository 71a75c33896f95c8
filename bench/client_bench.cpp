// Cost of the client layer over the stand-in service: connecting, obtaining a token and
// pinging through one client from several threads, each next to the bare exchange of the
// transport that carries it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/client_handle.h"
#include "keys/keypair.h"
#include "support/agent_sim.h"
#include "support/tav_test.h"
#include "support/test_keys.h"
#include "tav.h"
#include "transport/connection.h"

using namespace tav;

namespace {

// One stand-in, one connected client and one bare connection for the whole program.
struct Service {
  // The order matters: the socket path and unit name are set without a client handle, so they must
  // be in place before tav_connect_sso, which takes neither as an argument. The public key is
  // registered here as well, so that BM_ConnectKeyPair can later connect with the matching key
  // pair.
  Service() {
    tav_error_free(tav_set_ipc_path(sim.SocketPath().c_str()));
    tav_error_free(tav_set_unit_name("bench-unit"));
    sim.AcceptPublicKey(tav_test::PublicPem(keypair.get()));
    tav_error_free(tav_connect_sso(&client));
    connection = CreateTavConnection(sim.SocketPath(), 32);
    char text[256];
    unsigned required = 0;
    // The one buffer serves both calls, so each value is copied into its string before the next
    // call overwrites it.
    tav_error_free(tav_client_get_oauth2_client_id(client, text, sizeof text, &required));
    client_id = text;
    tav_error_free(tav_client_get_oauth2_client_secret(client, text, sizeof text, &required));
    client_secret = text;
    access_token = client->client->GetAccessToken();
  }
  // The destructor body runs before any member is destroyed, so the client is closed while sim
  // still exists.
  ~Service() { tav_error_free(tav_client_destroy(client)); }

  // Members are destroyed in reverse order; as the first one declared, sim outlives the connection
  // that points at its socket.
  tav_test::AgentSim sim;
  KeyPairPtr keypair = tav_test::FixedKeyPair("unit");
  tav_client_t* client = nullptr;
  std::shared_ptr<TavConnection> connection;
  std::string client_id;
  std::string client_secret;
  std::string access_token;
};

// Built on the first call, which every benchmark makes ahead of its loop, so the setup is not
// timed. Initialisation of a local static is thread-safe, so the eight threads of a ping benchmark
// share one Service.
Service& TheService() {
  static Service service;
  return service;
}

// Takes over the error: its message is read first, then it is freed, on success (null) as well.
void Check(benchmark::State& state, tav_error_t* error) {
  if (error != nullptr) state.SkipWithError(error->message ? error->message : "failed");
  tav_error_free(error);
}

void BM_ConnectSso(benchmark::State& state) {
  // Called only for the settings its constructor makes; the Service's own client is not used here.
  TheService();
  for (auto _ : state) {
    tav_client_t* client = nullptr;
    Check(state, tav_connect_sso(&client));
    // Inside the loop, so the figure covers connecting and tearing down together.
    tav_error_free(tav_client_destroy(client));
  }
}
BENCHMARK(BM_ConnectSso)->Unit(benchmark::kMillisecond);

void BM_ConnectKeyPair(benchmark::State& state) {
  Service& service = TheService();
  for (auto _ : state) {
    tav_client_t* client = nullptr;
    Check(state, tav_connect_keypair(service.keypair.get(), &client));
    tav_error_free(tav_client_destroy(client));
  }
}
BENCHMARK(BM_ConnectKeyPair)->Unit(benchmark::kMillisecond);

void BM_GetAuthToken(benchmark::State& state) {
  Service& service = TheService();
  char token[4096];
  unsigned required = 0;
  for (auto _ : state) {
    Check(state, tav_client_get_auth_token(service.client, nullptr, token, sizeof token, &required));
  }
}
BENCHMARK(BM_GetAuthToken)->Unit(benchmark::kMicrosecond);

void BM_BareTokenExchange(benchmark::State& state) {
  Service& service = TheService();
  TavRequest request;
  request.method = "POST";
  request.path = "/idp/token";
  request.body =
      "grant_type=client_credentials&client_id=" + service.client_id + "&client_secret=" + service.client_secret;
  for (auto _ : state) {
    // The reply is created and destroyed in each iteration, so both count towards the time.
    HttpReply reply = service.connection->PerformRaw(request);
    if (reply.status != 200) state.SkipWithError("token request failed");
  }
}
BENCHMARK(BM_BareTokenExchange)->Unit(benchmark::kMicrosecond);

void BM_ClientPing(benchmark::State& state) {
  Service& service = TheService();
  for (auto _ : state) Check(state, tav_client_ping(service.client));
}
// Wall-clock time, because a ping mostly waits for the reply, which CPU time would leave out.
BENCHMARK(BM_ClientPing)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePing(benchmark::State& state) {
  Service& service = TheService();
  TavRequest request;
  request.method = "GET";
  request.path = "/api/agent/v1/status";
  // The token was read once when the Service was built, so no iteration spends time obtaining one.
  request.headers.push_back("Authorization: Bearer " + service.access_token);
  for (auto _ : state) {
    HttpReply reply = service.connection->PerformRaw(request);
    if (reply.status != 200) state.SkipWithError("status request failed");
  }
}
BENCHMARK(BM_BarePing)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of the client's own work on top of the exchanges it makes, against the stand-in
// service: token verification (the key set is fetched on every call) next to the bare
// "/idp/keys" exchange plus OpenSSL's verify of the same token, and the authenticated round
// trip next to the transport's PerformRaw of the same request. Each iteration runs both
// sides in turn, so that the ratio compares them over the same stretch of time.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/client_handle.h"
#include "api/json.h"
#include "client/tav_client.h"
#include "codecs/base64.h"
#include "support/agent_sim.h"
#include "tav.h"

using namespace tav;

namespace {

using Clock = std::chrono::steady_clock;

tav_test::AgentSim* g_sim = nullptr;
tav_client_t* g_client = nullptr;
std::shared_ptr<TavConnection> g_connection;
std::string g_client_token;

// The public key of the set's entry with that kid, built with OpenSSL alone.
EVP_PKEY* KeyFromSet(const std::string& body, const std::string& kid) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) throw std::runtime_error("key set is no JSON object");
  for (const picojson::value& key : root.get("keys").get<picojson::array>()) {
    // An entry whose kid is missing or isn't a string is passed over, and the first match wins.
    if (!key.get("kid").is<std::string>() || key.get("kid").get<std::string>() != kid) continue;
    // The set holds n and e as base64url of big-endian bytes, the order BN_bin2bn reads: an e of
    // "AQAB" decodes to 01 00 01, which is 65537.
    std::string n = Base64UrlDecode(key.get("n").get<std::string>());
    std::string e = Base64UrlDecode(key.get("e").get<std::string>());
    BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* exponent = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent);
    // The builder only refers to the two BIGNUMs until this call copies their values into params,
    // so neither may be freed before it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* public_key = nullptr;
    // The modulus and exponent are enough for a public key. The key holds its own copy of them, so
    // all the inputs can go afterwards; the caller owns the result, which is null if OpenSSL
    // refuses the parameters.
    if (EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &public_key, EVP_PKEY_PUBLIC_KEY, params) != 1)
      public_key = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(modulus);
    BN_free(exponent);
    return public_key;
  }
  throw std::runtime_error("no key " + kid);
}

// Copies the token as it is at the time of the call, so it has to run after Connect.
TavRequest KeysRequest() {
  TavRequest request;
  request.method = "GET";
  request.path = "/idp/keys";
  request.headers.push_back("Authorization: Bearer " + g_client_token);
  return request;
}

// The least a verification has to do: fetch the key set and check the signature.
bool BareVerify(const TavRequest& keys_request, EVP_PKEY* key, const std::string& signed_part,
                const std::string& signature) {
  // The fetched set is only paid for, not parsed: the caller built the key beforehand, so parsing
  // JSON and building a key count on the library's side alone.
  if (g_connection->PerformRaw(keys_request).status != 200) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // With an RSA key and no padding set, this is PKCS #1 v1.5 over SHA-256. A wrong signature gives
  // 0 and an error may give a negative number, so only 1 counts as valid.
  bool valid = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  return valid;
}

double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The ratio is taken from the sums, so long iterations weigh more than in a mean of ratios: 3000
// us against 2000 us over 10 runs gives 300, 200 and 1.5. Each thread reports its own figures, and
// kAvgThreads divides their sum by the number of threads.
void SetRatio(benchmark::State& state, double library_us, double bare_us) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["library_us"] = benchmark::Counter(library_us / runs, benchmark::Counter::kAvgThreads);
  state.counters["bare_us"] = benchmark::Counter(bare_us / runs, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(library_us / bare_us, benchmark::Counter::kAvgThreads);
}

void BM_VerifyAuthToken(benchmark::State& state) {
  // Signed with the second key of the set, so that the kid decides which key is used.
  const std::string token = g_sim->SignToken(R"({"sub":"bench","scope":[{"tid":"t1","role":"agent"}]})", "k2");
  // The signature covers the encoded text before the last dot, so that part stays as it is and
  // only the signature is decoded.
  const size_t last_dot = token.rfind('.');
  const std::string signed_part = token.substr(0, last_dot);
  const std::string signature = Base64UrlDecode(token.substr(last_dot + 1));
  const TavRequest keys_request = KeysRequest();
  // Fetched and built once, before the timed loop; the pointer frees the key on every way out.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(KeyFromSet(g_connection->PerformRaw(keys_request).body, "k2"),
                                                          EVP_PKEY_free);
  // Agrees to whatever it's given, so that the callback adds next to nothing to the library's
  // time.
  auto accept = [](const char*, const char*, const char*, const char*, void*) -> unsigned char { return 1; };

  double library_us = 0;
  double bare_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    tav_error_t* error =
        tav_client_verify_auth_token(g_client, token.data(), static_cast<unsigned>(token.size()), accept, nullptr);
    // One reading ends the library's side and starts the bare one, so no time falls between them.
    Clock::time_point middle = Clock::now();
    bool bare_valid = BareVerify(keys_request, key.get(), signed_part, signature);
    Clock::time_point end = Clock::now();
    library_us += Microseconds(middle - start);
    bare_us += Microseconds(end - middle);
    if (error != nullptr || !bare_valid) {
      // The message belongs to the error, so it's handed over before the error is freed. If only
      // the bare side failed, error is null and the fixed text is used.
      state.SkipWithError(error != nullptr && error->message ? error->message : "verification failed");
      tav_error_free(error);
      break;
    }
  }
  SetRatio(state, library_us, bare_us);
}
// Real time, since much of an exchange is spent waiting for the reply, which the thread's CPU time
// would leave out.
BENCHMARK(BM_VerifyAuthToken)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Every thread runs this whole function with a request of its own, while the client and the raw
// connection are shared. With 8 threads, the figures therefore include any waiting for one another
// inside them.
void BM_HttpRoundtrip(benchmark::State& state) {
  tav_http_request_t* request = nullptr;
  tav_error_free(tav_http_request_alloc("GET", "/echo/bench", nullptr, 0, &request));
  // A copy, so that the token line added below goes out on the raw side only and the library's
  // request stays as allocated.
  TavRequest raw_request = *request;
  raw_request.headers.push_back("Authorization: Bearer " + g_client_token);

  double library_us = 0;
  double bare_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    tav_http_response_t* response = nullptr;
    tav_error_t* error = tav_client_http_roundtrip(g_client, request, &response);
    Clock::time_point middle = Clock::now();
    int raw_status = g_connection->PerformRaw(raw_request).status;
    Clock::time_point end = Clock::now();
    library_us += Microseconds(middle - start);
    bare_us += Microseconds(end - middle);
    // Decided before the response is freed, as it reads the status from it. The clean-up comes
    // after the last clock reading and so is in neither sum.
    bool failed = error != nullptr || response == nullptr || response->status != 200 || raw_status != 200;
    tav_error_free(error);
    if (response != nullptr) tav_error_free(tav_http_response_free(response));
    if (failed) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  tav_error_free(tav_http_request_free(request));
  SetRatio(state, library_us, bare_us);
}
BENCHMARK(BM_HttpRoundtrip)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Starts the stand-in and connects a client to it as a user.
bool Connect() {
  // The user and the socket path have to be in place before the connect call that uses them.
  g_sim->AddUser("bench", "bench-password");
  tav_error_free(tav_set_ipc_path(g_sim->SocketPath().c_str()));
  tav_error_t* error = tav_connect_basic("bench", "bench-password", &g_client);
  if (error != nullptr) {
    std::fprintf(stderr, "can't connect to the stand-in: %s\n", error->message ? error->message : "");
    tav_error_free(error);
    return false;
  }
  // A connection apart from the client's own, to the same socket, so the bare side doesn't go
  // through the client.
  g_connection = CreateTavConnection(g_sim->SocketPath(), 32);
  // The bare exchanges present the client's own token.
  g_client_token = g_client->client->GetAccessToken();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    tav_test::AgentSim sim;
    g_sim = &sim;
    if (Connect()) {
      benchmark::RunSpecifiedBenchmarks();
    } else {
      status = 1;
    }
    tav_error_free(tav_client_destroy(g_client));
    g_connection.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  return status;
}

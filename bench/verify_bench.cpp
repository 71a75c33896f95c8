// Cost of token verification against a local nginx (bench/nginx.sh) that serves key sets of
// 1, 10, 100 and 1000 keys: with the key set kept (tav_client_set_key_cache) next to OpenSSL's own
// decode and verify of the same token, and fetched on every call (the default) next to the
// bare "/idp/keys" exchange plus that verify. Each iteration runs both sides in turn, so
// the ratio compares them over the same stretch of time. Also verification from 1 and 8
// threads through one client, next to OpenSSL alone from as many threads.
//
// bench/run starts the nginx and names its folder in TAV_BENCH_NGINX_DIR; without it the
// program starts its own.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "api/client_handle.h"
#include "api/error.h"
#include "bench_nginx.h"
#include "client/tav_client.h"
#include "codecs/base64.h"
#include "keys/jwt.h"
#include "keys/keypair.h"
#include "support/test_keys.h"
#include "tav.h"
#include "transport/connection.h"

using namespace tav;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeySetSizes[] = {1, 10, 100, 1000};

std::string UrlForm(std::string base64) {
  while (!base64.empty() && base64.back() == '=') base64.pop_back();
  for (char& c : base64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return base64;
}

std::string BytesOf(const BIGNUM* number) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
  return bytes;
}

// OpenSSL's base64 decoder on base64url text.
std::string DecodeUrl(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  std::string bytes(standard.size() / 4 * 3, '\0');
  int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (length < 0) return std::string();
  size_t padding = standard.size() - standard.find_last_not_of('=') - 1;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

// The signing key of the "identity provider", its token, and key sets that end with it.
struct Issuer {
  KeyPairPtr keypair = GenerateKeyPair();
  std::string n, e, token;
  EvpKey public_key;

  Issuer() {
    const std::string pem = tav_test::PrivatePem(keypair.get());
    BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &number);
    n = UrlForm(Base64Encode(BytesOf(number)));
    BN_free(number);
    number = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &number);
    e = UrlForm(Base64Encode(BytesOf(number)));
    BN_free(number);
    EVP_PKEY_free(key);
    BIO_free(source);
    public_key = PublicKeyFromJwk(n, e);
    const std::string claims = R"({"sub":"unit","exp":)" + std::to_string(std::time(nullptr) + 24 * 3600) +
                               R"(,"scope":[{"tid":"t1","role":"agent"}]})";
    const std::string signed_part =
        UrlForm(Base64Encode(R"({"alg":"RS256","kid":"signer","typ":"JWT"})")) + "." + UrlForm(Base64Encode(claims));
    token = signed_part + "." + UrlForm(Base64Encode(SignSha256(keypair.get(), signed_part)));
  }

  // count - 1 other keys (random moduli) and then the signer's, which a kid lookup reaches last.
  std::string KeySet(int count) const {
    std::string keys = R"({"keys":[)";
    for (int i = 0; i + 1 < count; ++i) {
      unsigned char modulus[256];
      RAND_bytes(modulus, sizeof modulus);
      modulus[0] |= 0x80;
      modulus[255] |= 1;
      keys += R"({"kty":"RSA","use":"sig","alg":"RS256","kid":"other-)" + std::to_string(i) + R"(","n":")" +
              UrlForm(Base64Encode(std::string(reinterpret_cast<char*>(modulus), sizeof modulus))) +
              R"(","e":"AQAB"},)";
    }
    return keys + R"({"kty":"RSA","use":"sig","alg":"RS256","kid":"signer","n":")" + n + R"(","e":")" + e + "\"}]}";
  }
};

// OpenSSL alone: decode the three parts and check the signature with a key built once.
bool BareDecodeVerify(const std::string& token, EVP_PKEY* key) {
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  const std::string header = DecodeUrl(token.substr(0, first));
  const std::string payload = DecodeUrl(token.substr(first + 1, last - first - 1));
  const std::string signature = DecodeUrl(token.substr(last + 1));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool valid = !header.empty() && !payload.empty() &&
               EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
               EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(token.data()), last) == 1;
  EVP_MD_CTX_free(context);
  return valid;
}

BenchNginx g_nginx;
Issuer* g_issuer = nullptr;

// One client per key set, over the key-set server's socket, with a canned access token.
struct KeySetService {
  std::shared_ptr<TavConnection> connection;
  tav_client handle;
  tav_client handle_kept;
  TavRequest keys_request;

  explicit KeySetService(int keys) {
    connection = CreateTavConnection(g_nginx.dir + "/keys-" + std::to_string(keys) + ".sock", 64);
    for (tav_client* h : {&handle, &handle_kept}) {
      h->client = std::make_unique<TavClient>(connection);
      h->client->SetAccessToken("bench-token");
    }
    tav_error_free(tav_client_set_key_cache(&handle_kept, 60000));
    keys_request.method = "GET";
    keys_request.path = "/idp/keys";
    keys_request.headers.push_back("Authorization: Bearer bench-token");
  }
};

std::map<int, std::unique_ptr<KeySetService>> g_services;

unsigned char AcceptAll(const char*, const char*, const char*, const char*, void*) { return 1; }

double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

void SetRatio(benchmark::State& state, double library_us, double bare_us) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["library_us"] = benchmark::Counter(library_us / runs, benchmark::Counter::kAvgThreads);
  state.counters["bare_us"] = benchmark::Counter(bare_us / runs, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(library_us / bare_us, benchmark::Counter::kAvgThreads);
}

bool Verify(const tav_client* handle, const std::string& token) {
  tav_error_t* error =
      tav_client_verify_auth_token(handle, token.data(), static_cast<unsigned>(token.size()), AcceptAll, nullptr);
  bool valid = error == nullptr;
  tav_error_free(error);
  return valid;
}

// Kept key set vs OpenSSL's decode and verify.
void BM_VerifyKept(benchmark::State& state) {
  KeySetService& service = *g_services.at(static_cast<int>(state.range(0)));
  const std::string& token = g_issuer->token;
  double library_us = 0, bare_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool valid = Verify(&service.handle_kept, token);
    Clock::time_point middle = Clock::now();
    bool bare_valid = BareDecodeVerify(token, g_issuer->public_key.get());
    Clock::time_point end = Clock::now();
    library_us += Microseconds(middle - start);
    bare_us += Microseconds(end - middle);
    if (!valid || !bare_valid) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  SetRatio(state, library_us, bare_us);
}

// Key set fetched on every call vs the bare "/idp/keys" exchange plus OpenSSL's verify.
void BM_VerifyFetched(benchmark::State& state) {
  KeySetService& service = *g_services.at(static_cast<int>(state.range(0)));
  const std::string& token = g_issuer->token;
  double library_us = 0, bare_us = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool valid = Verify(&service.handle, token);
    Clock::time_point middle = Clock::now();
    bool bare_valid = service.connection->PerformRaw(service.keys_request).status == 200 &&
                      BareDecodeVerify(token, g_issuer->public_key.get());
    Clock::time_point end = Clock::now();
    library_us += Microseconds(middle - start);
    bare_us += Microseconds(end - middle);
    if (!valid || !bare_valid) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  SetRatio(state, library_us, bare_us);
}

void KeySets(benchmark::internal::Benchmark* bench) {
  bench->ArgName("keys")
      ->Arg(1)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
}
BENCHMARK(BM_VerifyKept)->Apply(KeySets);
BENCHMARK(BM_VerifyFetched)->Apply(KeySets);

// Throughput from several threads through one client with the kept set, and of OpenSSL
// alone from as many threads.
void BM_VerifyKeptThreads(benchmark::State& state) {
  KeySetService& service = *g_services.at(10);
  for (auto _ : state) {
    if (!Verify(&service.handle_kept, g_issuer->token)) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyKeptThreads)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

void BM_OpenSslVerifyThreads(benchmark::State& state) {
  for (auto _ : state) {
    if (!BareDecodeVerify(g_issuer->token, g_issuer->public_key.get())) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslVerifyThreads)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_nginx.StartOrSay()) return 1;
  int status = 0;
  try {
    Issuer issuer;
    g_issuer = &issuer;
    for (int keys : kKeySetSizes) {
      std::ofstream(g_nginx.dir + "/keys/keys-" + std::to_string(keys) + ".json") << issuer.KeySet(keys);
      g_services[keys] = std::make_unique<KeySetService>(keys);
    }
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  g_services.clear();
  g_nginx.Stop();
  return status;
}

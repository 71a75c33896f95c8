// The client's calls against nginx's canned replies (bench/nginx.sh), each next to the bare
// exchange it makes, in the same iteration so that the ratio compares the two over the same
// stretch of time: PerformRaw against raw libcurl over loopback and the UNIX socket from 1, 8
// and 32 threads (one connection; a raw handle per thread), ping and the round trip against
// PerformRaw of the same request, the round
// trip through one client from 1, 8 and 32 threads against raw libcurl with a handle per
// thread, the token request, round trips of 1 KB, 1 MB and 10 MB bodies each way against
// raw libcurl, and the serverless client's exchange of a small upload against raw libcurl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/client_handle.h"
#include "api/error.h"
#include "bench_nginx.h"
#include "client/tav_client.h"
#include "paired_timing.h"
#include "raw_exchange.h"
#include "tav.h"
#include "transport/connection.h"
#include "transport/curl_wrapper.h"

using namespace tav;

namespace {

const char kToken[] = "bench-token";
const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

BenchNginx g_nginx;
std::shared_ptr<TavConnection> g_connection;
tav_client g_client;
std::string g_location;  // http://127.0.0.1:<port>

bool Succeeded(tav_error_t* error) {
  const bool ok = error == nullptr;
  tav_error_free(error);
  return ok;
}

TavRequest BareRequest(const char* method, const std::string& path, const std::string& body = "") {
  TavRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.headers.push_back(kBearer);
  // What the round trip adds to a POST.
  if (request.method == "POST") request.headers.push_back("Expect: ");
  return request;
}

bool Roundtrip(const tav_http_request_t* request, size_t expected_size = std::string::npos) {
  tav_http_response_t* response = nullptr;
  bool ok = Succeeded(tav_client_http_roundtrip(&g_client, request, &response)) && response->status == 200 &&
            (expected_size == std::string::npos || response->body.size() == expected_size);
  if (response != nullptr) tav_error_free(tav_http_response_free(response));
  return ok;
}

struct RequestRecord {
  tav_http_request_t* request = nullptr;
  RequestRecord(const char* method, const std::string& path, const std::string& body = "") {
    tav_error_free(
        tav_http_request_alloc(method, path.c_str(), body.data(), static_cast<unsigned>(body.size()), &request));
  }
  ~RequestRecord() { tav_error_free(tav_http_request_free(request)); }
};

void BM_Ping(benchmark::State& state) {
  const TavRequest bare = BareRequest("GET", "/api/agent/v1/status");
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([] { return Succeeded(tav_client_ping(&g_client)); },
                  [&] { return g_connection->PerformRaw(bare).status == 200; })) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  pair.Report(state);
}

// The transport alone next to raw libcurl configured once with the same options, over
// loopback (argument 0) or the UNIX socket (1), the two in turn in every iteration.
void BM_PerformRawVsRawCurl(benchmark::State& state) {
  const bool over_socket = state.range(0) != 0;
  TavRequest request;
  request.method = "GET";
  request.path = "/small";
  request.sso = over_socket;
  RawExchange raw(g_location + "/small", over_socket ? g_nginx.SocketPath() : "", false);
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return g_connection->PerformRaw(request).status == 200; },
                  [&] { return raw.Perform() == 200; })) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  pair.Report(state);
}

void BM_Roundtrip(benchmark::State& state) {
  RequestRecord request("GET", "/small");
  const TavRequest bare = BareRequest("GET", "/small");
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return Roundtrip(request.request); },
                  [&] { return g_connection->PerformRaw(bare).status == 200; })) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  pair.Report(state);
}

// Every thread through the one client, next to raw libcurl on a handle of the thread's own.
void BM_RoundtripVsRawCurl(benchmark::State& state) {
  RequestRecord request("GET", "/small");
  RawExchange raw(g_location + "/small", "", false, {kBearer});
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return Roundtrip(request.request); }, [&] { return raw.Perform() == 200; })) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  pair.Report(state);
}

void BM_GetAuthToken(benchmark::State& state) {
  const TavRequest bare =
      BareRequest("POST", "/idp/token", "grant_type=client_credentials&client_id=bench-id&client_secret=bench-secret");
  char token[4096];
  unsigned required = 0;
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run(
            [&] { return Succeeded(tav_client_get_auth_token(&g_client, nullptr, token, sizeof token, &required)); },
            [&] { return g_connection->PerformRaw(bare).status == 200; })) {
      state.SkipWithError("token request failed");
      break;
    }
  }
  pair.Report(state);
}

const char* BodyName(int64_t size) { return size == 1024 ? "1k" : size == 1 << 20 ? "1m" : "10m"; }

void BM_Download(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path = std::string("/body/") + BodyName(state.range(0));
  RequestRecord request("GET", path);
  RawExchange raw(g_location + path, "", false, {kBearer});
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return Roundtrip(request.request, size); },
                  [&] { return raw.Perform() == 200 && raw.body().size() == size; })) {
      state.SkipWithError("download failed");
      break;
    }
  }
  pair.Report(state);
}

void BM_Upload(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'u');
  RequestRecord request("POST", "/upload", body);
  RawExchange raw(g_location + "/upload", "", false, {kBearer, "Expect: "});
  raw.SetUpload(body);
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return Roundtrip(request.request); }, [&] { return raw.Perform() == 200; })) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  pair.Report(state);
}

// The exchange of the serverless client (its handle reset before every exchange) next to
// raw libcurl configured once, both posting a small body held in memory.
void BM_DirectUpload(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'u');
  const std::vector<std::string> lines = {kBearer, "Expect: "};
  Curl curl(false, false);
  RawExchange raw(g_location + "/upload", "", false, lines);
  raw.SetUpload(body);
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return curl.Perform("POST", g_location + "/upload", lines, body, 0).status == 200; },
                  [&] { return raw.Perform() == 200; })) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  pair.Report(state);
}

void Threads(benchmark::internal::Benchmark* bench) {
  bench->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
}
BENCHMARK(BM_PerformRawVsRawCurl)
    ->ArgName("unix")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
BENCHMARK(BM_Ping)->Apply(Threads);
BENCHMARK(BM_Roundtrip)->Apply(Threads);
BENCHMARK(BM_RoundtripVsRawCurl)->Apply(Threads);
BENCHMARK(BM_GetAuthToken)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Download)->Arg(1024)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Upload)->Arg(1024)->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectUpload)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // The exchanges over the socket reuse their connection, as raw libcurl does; by default the
  // library opens a fresh one for each.
  setenv("VELNOR_REUSE_UNIX_SOCKETS", "1", 1);
  return RunAgainstNginx(argc, argv, g_nginx, [] {
    struct Client {
      ~Client() {
        g_client.client.reset();
        g_connection.reset();
      }
    } client_lifetime;
    g_connection = CreateTavConnection(g_nginx.SocketPath(), 64);
    g_location = g_connection->GetLocation();
    auto client = std::make_unique<TavClient>(g_connection);
    client->SetAccessToken(kToken);
    client->SetOAuth2Credentials("bench-id", "bench-secret");
    g_client.client = std::move(client);
    benchmark::RunSpecifiedBenchmarks();
  });
}

// Heap bytes, counted by a counting malloc (heap_count.h), against nginx's canned replies:
// per idle client (connected, one handle with its connection kept), per request in flight
// (a reply that comes at one byte a second) next to raw libcurl's own, and what a round trip of a 10 MB body
// allocates in each direction, in multiples of the body, next to raw libcurl. The figures
// are counters of single runs; times mean nothing here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/client_handle.h"
#include "bench_nginx.h"
#include "heap_count.h"
#include "raw_exchange.h"
#include "tav.h"
#include "transport/connection.h"

using namespace tav;

namespace {

BenchNginx g_nginx;

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

int64_t Live() { return heap_count::live_bytes.load(); }

bool Succeeded(tav_error_t* error) {
  const bool ok = error == nullptr;
  tav_error_free(error);
  return ok;
}

void BM_IdleClient(benchmark::State& state) {
  constexpr int kClients = 10;
  for (auto _ : state) {
    std::vector<tav_client_t*> clients(kClients, nullptr);
    const int64_t before = Live();
    for (tav_client_t*& client : clients) {
      if (!Succeeded(tav_connect_sso(&client)) || !Succeeded(tav_client_ping(client))) {
        state.SkipWithError("can't connect to nginx");
        break;
      }
    }
    state.counters["bytes_per_client"] = static_cast<double>(Live() - before) / kClients;
    for (tav_client_t* client : clients) tav_error_free(tav_client_destroy(client));
  }
}
BENCHMARK(BM_IdleClient)->Iterations(1);

void BM_RequestsInFlight(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  for (auto _ : state) {
    tav_client_t* client = nullptr;
    if (!Succeeded(tav_connect_sso(&client)) || !Succeeded(tav_client_ping(client))) {
      state.SkipWithError("can't connect to nginx");
      break;
    }
    tav_http_request_t* request = nullptr;
    tav_error_free(tav_http_request_alloc("GET", "/slow", nullptr, 0, &request));
    const int64_t before = Live();
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i) {
      threads.emplace_back([&] {
        tav_http_response_t* response = nullptr;
        tav_error_free(tav_client_http_roundtrip(client, request, &response));
        if (response != nullptr) tav_error_free(tav_http_response_free(response));
      });
    }
    // Long enough for every request to have its connection and the first bytes of the reply.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["bytes_per_request"] = static_cast<double>(Live() - before) / requests;
    tav_error_free(tav_client_abort_all(client));
    for (std::thread& thread : threads) thread.join();
    tav_error_free(tav_http_request_free(request));
    tav_error_free(tav_client_destroy(client));
  }
}
BENCHMARK(BM_RequestsInFlight)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// The yardstick of the figure above: raw libcurl, an easy handle per request made in its
// thread and the same request in flight, ended by its progress callback once counted.
int StopWhenAsked(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

void BM_RawRequestsInFlight(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  tav_client_t* client = nullptr;
  char location[256];
  unsigned required = 0;
  if (!Succeeded(tav_connect_sso(&client)) ||
      !Succeeded(tav_client_get_server_location(client, location, sizeof location, &required))) {
    state.SkipWithError("can't connect to nginx");
    tav_error_free(tav_client_destroy(client));
    return;
  }
  tav_error_free(tav_client_destroy(client));
  const std::string url = std::string(location) + "/slow";
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const int64_t before = Live();
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i) {
      threads.emplace_back([&] {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopWhenAsked);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["bytes_per_request"] = static_cast<double>(Live() - before) / requests;
    stop = true;
    for (std::thread& thread : threads) thread.join();
  }
}
BENCHMARK(BM_RawRequestsInFlight)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes allocated during one round trip, over the body size: what the library allocates
// beyond the body itself (a second copy would show as about one more).
void BM_BodyCopies(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  constexpr size_t kSize = 10 << 20;
  tav_client_t* client = nullptr;
  if (!Succeeded(tav_connect_sso(&client))) {
    state.SkipWithError("can't connect to nginx");
    return;
  }
  const std::string body(upload ? kSize : 0, 'u');
  tav_http_request_t* request = nullptr;
  tav_error_free(tav_http_request_alloc(upload ? "POST" : "GET", upload ? "/upload" : "/body/10m", body.data(),
                                        static_cast<unsigned>(body.size()), &request));
  char location[256];
  unsigned required = 0;
  tav_error_free(tav_client_get_server_location(client, location, sizeof location, &required));
  RawExchange raw(std::string(location) + (upload ? "/upload" : "/body/10m"), "", false,
                  {"Authorization: Bearer bench-token", "Expect: "});
  if (upload) raw.SetUpload(body);
  for (auto _ : state) {
    uint64_t start = heap_count::allocated_bytes.load();
    tav_http_response_t* response = nullptr;
    bool ok = Succeeded(tav_client_http_roundtrip(client, request, &response));
    if (response != nullptr) tav_error_free(tav_http_response_free(response));
    const uint64_t library = heap_count::allocated_bytes.load() - start;
    // A fresh raw body each time, as a reply of the library's is.
    start = heap_count::allocated_bytes.load();
    ok = ok && raw.Perform() == 200;
    raw.DropBody();
    const uint64_t bare = heap_count::allocated_bytes.load() - start;
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    state.counters["library_bodies"] = static_cast<double>(library) / kSize;
    state.counters["raw_bodies"] = static_cast<double>(bare) / kSize;
  }
  tav_error_free(tav_http_request_free(request));
  tav_error_free(tav_client_destroy(client));
}
BENCHMARK(BM_BodyCopies)->ArgName("upload")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_nginx.StartOrSay()) return 1;
  tav_error_free(tav_set_ipc_path(g_nginx.SocketPath().c_str()));
  benchmark::RunSpecifiedBenchmarks();
  g_nginx.Stop();
  benchmark::Shutdown();
  return 0;
}

// Kept tokens (tav_client_set_token_cache). Against nginx (bench/nginx.sh, whose token
// server hands out one JWT that expires in 2100): a kept tav_client_get_auth_token next to one
// that asks the server, and next to what it should cost, a mutex and a copy of the token,
// from 1 and 8 threads. Against the Python stand-in issuing 3-second tokens: 8 threads asking
// for two scopes for 10 s with a lead of 1000 ms, counting the requests to "/idp/token" per
// scope and the least life left of any token handed out.
//
// bench/run starts the nginx and names its folder in TAV_BENCH_NGINX_DIR; without it the
// program starts its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client_handle.h"
#include "bench_nginx.h"
#include "client/tav_client.h"
#include "keys/jwt.h"
#include "paired_timing.h"
#include "support/agent_sim.h"
#include "tav.h"
#include "transport/connection.h"

using namespace tav;

namespace {

const char kScope[] = "t1:agent";

BenchNginx g_nginx;
std::shared_ptr<TavConnection> g_connection;
tav_client g_kept;   // token cache on
tav_client g_asked;  // the default: every call asks

bool Succeeded(tav_error_t* error) {
  const bool ok = error == nullptr;
  tav_error_free(error);
  return ok;
}

void BM_KeptVsAskedToken(benchmark::State& state) {
  char kept[4096], asked[4096];
  unsigned required = 0;
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run(
            [&] { return Succeeded(tav_client_get_auth_token(&g_kept, kScope, kept, sizeof kept, &required)); },
            [&] { return Succeeded(tav_client_get_auth_token(&g_asked, kScope, asked, sizeof asked, &required)); })) {
      state.SkipWithError("token call failed");
      break;
    }
  }
  pair.Report(state);
}

// The floor: what handing out a kept token cannot do without, one lock and one copy.
void BM_KeptTokenVsMutexAndCopy(benchmark::State& state) {
  static std::mutex lock;
  static const std::string token = [] {
    char text[4096];
    unsigned required = 0;
    tav_error_free(tav_client_get_auth_token(&g_kept, kScope, text, sizeof text, &required));
    return std::string(text);
  }();
  char kept[4096], copied[4096];
  unsigned required = 0;
  Pair pair;
  for (auto _ : state) {
    if (!pair.Run([&] { return Succeeded(tav_client_get_auth_token(&g_kept, kScope, kept, sizeof kept, &required)); },
                  [&] {
                    std::lock_guard<std::mutex> guard(lock);
                    std::memcpy(copied, token.c_str(), token.size() + 1);
                    benchmark::DoNotOptimize(copied);
                    return true;
                  })) {
      state.SkipWithError("token call failed");
      break;
    }
  }
  pair.Report(state);
}

BENCHMARK(BM_KeptVsAskedToken)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_KeptTokenVsMutexAndCopy)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 8 threads, half for a scope and half for the client's own token, asking as fast as they
// can for 10 s while the stand-in issues 3-second tokens.
void BM_ShortLivedTokensEightThreads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int64_t kRunMs = 10000, kLifetimeMs = 3000, kLeadMs = 1000;
  tav_test::AgentSim sim;
  tav_error_free(tav_set_ipc_path(sim.SocketPath().c_str()));
  tav_client_t* client = nullptr;
  if (!Succeeded(tav_connect_sso(&client))) {
    state.SkipWithError("connect failed");
    return;
  }
  sim.SetTokenLifetime(static_cast<double>(kLifetimeMs) / 1000);
  tav_error_free(tav_client_set_token_cache(client, kLeadMs));
  sim.ClearRequests();
  std::atomic<int64_t> least_left_ms{INT64_MAX};
  std::atomic<int64_t> calls{0};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const int64_t end_ms = NowMs() + kRunMs;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const char* scope = t % 2 == 0 ? kScope : nullptr;
        std::string last;
        int64_t expires_at_ms = 0, least = INT64_MAX, count = 0;
        char token[4096];
        unsigned required = 0;
        for (int64_t now = NowMs(); now < end_ms; now = NowMs()) {
          if (!Succeeded(tav_client_get_auth_token(client, scope, token, sizeof token, &required))) {
            failed = true;
            break;
          }
          if (last != token) {
            last = token;
            expires_at_ms = ReadExpiryMs(last).value_or(0);
          }
          least = std::min(least, expires_at_ms - NowMs());
          ++count;
        }
        calls += count;
        int64_t seen = least_left_ms.load();
        while (least < seen && !least_left_ms.compare_exchange_weak(seen, least)) {
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  if (failed) state.SkipWithError("a token call failed");
  size_t scoped = 0, own = 0;
  for (const tav_test::SimRequest& request : sim.RequestsTo("/idp/token")) {
    (request.body.find("&scope=") != std::string::npos ? scoped : own) += 1;
  }
  // A token is due once less than the lead and its jitter (up to a tenth of the lifetime)
  // are left: each lives at least this long, and the first one comes on top.
  const double shortest_life_ms = kLifetimeMs - kLeadMs - kLifetimeMs / 10.0;
  state.counters["requests_scope"] = static_cast<double>(scoped);
  state.counters["requests_own"] = static_cast<double>(own);
  state.counters["requests_bound"] = static_cast<double>(kRunMs) / shortest_life_ms + 1;
  state.counters["least_left_ms"] = static_cast<double>(least_left_ms.load());
  state.counters["calls_per_s"] = static_cast<double>(calls.load()) * 1000 / kRunMs;
  tav_error_free(tav_client_destroy(client));
}
BENCHMARK(BM_ShortLivedTokensEightThreads)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // As in the other benchmarks: the exchanges reuse their connection, as raw libcurl does.
  setenv("VELNOR_REUSE_UNIX_SOCKETS", "1", 1);
  return RunAgainstNginx(argc, argv, g_nginx, [] {
    struct Clients {
      ~Clients() {
        g_kept.client.reset();
        g_asked.client.reset();
        g_connection.reset();
      }
    } clients;
    g_connection = CreateTavConnection(g_nginx.TokenSocketPath(), 64);
    for (tav_client* handle : {&g_kept, &g_asked}) {
      auto client = std::make_unique<TavClient>(g_connection);
      client->SetOAuth2Credentials("bench-id", "bench-secret");
      client->SetAccessToken("bench-token");
      handle->client = std::move(client);
    }
    tav_error_free(tav_client_set_token_cache(&g_kept, 60000));
    benchmark::RunSpecifiedBenchmarks();
  });
}

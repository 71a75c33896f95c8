// Instructions and allocations of one agent exchange, for a profiler: runs N exchanges of
// one kind against bench/nginx.sh's "/small" and prints the allocations per exchange. Under
// callgrind, collect only the loop:
//   valgrind --tool=callgrind --toggle-collect='*RunExchanges*'
//     build/bench/bench/exchange_profile lib unix 100000
// kinds: raw (raw libcurl configured once), reset (reset and configured before each
// exchange), lib (PerformRaw), roundtrip (tav_client_http_roundtrip with a 600-byte token;
// over loopback whatever the transport named); transports: loopback, unix. With a thread count, each thread
// runs N exchanges, through the one connection (without a limit of exchanges in flight) or
// on a raw handle of its own; count the futex calls with strace -f -c -e trace=futex.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client_handle.h"
#include "api/error.h"
#include "client/tav_client.h"
#include "heap_count.h"
#include "raw_exchange.h"
#include "transport/agent_connection.h"

using namespace tav;

namespace {

struct Nginx {
  std::string dir;
  std::string script = std::string(TAV_SOURCE_DIR) + "/bench/nginx.sh";
  int port = 0;

  bool Start() {
    char pattern[] = "/tmp/tav-profile-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    port = 20000 + static_cast<int>(getpid() % 10000);
    std::string command = script + " start " + dir + " " + std::to_string(port) + " 9";
    if (std::system(command.c_str()) != 0) return false;
    usleep(300000);
    return true;
  }
  ~Nginx() {
    if (dir.empty()) return;
    (void)!std::system((script + " stop " + dir).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Returns the number of failed exchanges.
tav_client g_client;
tav_http_request_t* g_roundtrip = nullptr;

__attribute__((noinline)) long RunExchanges(const std::string& kind, RawExchange* raw, TavConnection* connection,
                                            const TavRequest& request, long count) {
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    if (kind == "roundtrip") {
      tav_http_response_t* response = nullptr;
      tav_error_t* error = tav_client_http_roundtrip(&g_client, g_roundtrip, &response);
      if (error != nullptr || response->status != 200) ++failed;
      tav_error_free(error);
      tav_error_free(tav_http_response_free(response));
    } else if (kind == "lib") {
      if (connection->PerformRaw(request).status != 200) ++failed;
    } else if (raw->Perform() != 200) {
      ++failed;
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s raw|reset|lib loopback|unix count [threads]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const bool over_socket = std::strcmp(argv[2], "unix") == 0;
  const long count = std::atol(argv[3]);
  const int threads = argc == 5 ? std::atoi(argv[4]) : 0;
  setenv("VELNOR_REUSE_UNIX_SOCKETS", "1", 1);
  Nginx nginx;
  if (!nginx.Start()) return 1;
  const std::string socket_path = nginx.dir + "/nginx.sock";
  std::shared_ptr<TavConnection> connection = CreateTavConnection(socket_path, threads > 0 ? UINT16_MAX : 32);
  RawExchange raw("http://127.0.0.1:" + std::to_string(nginx.port) + "/small", over_socket ? socket_path : "",
                  kind == "reset");
  TavRequest request;
  request.method = "GET";
  request.path = "/small";
  request.sso = over_socket;
  auto client = std::make_unique<TavClient>(connection);
  client->SetAccessToken(std::string(600, 't'));
  g_client.client = std::move(client);
  tav_error_free(tav_http_request_alloc("GET", "/small", nullptr, 0, &g_roundtrip));
  RunExchanges(kind, &raw, connection.get(), request, 100);  // connections made, buffers grown
  if (threads > 0) {
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/small";
    std::atomic<long> failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        RawExchange own(url, over_socket ? socket_path : "", kind == "reset");
        failed += RunExchanges(kind, &own, connection.get(), request, count);
      });
    }
    for (std::thread& thread : running) thread.join();
    std::printf("%s %s: %d threads x %ld exchanges, %ld failed\n", kind.c_str(), argv[2], threads, count,
                failed.load());
    return failed == 0 ? 0 : 1;
  }
  const uint64_t before = heap_count::allocations.load();
  long failed = RunExchanges(kind, &raw, connection.get(), request, count);
  const uint64_t allocations = heap_count::allocations.load() - before;
  std::printf("%s %s: %ld exchanges, %ld failed, %.2f allocations per exchange\n", kind.c_str(), argv[2], count, failed,
              count > 0 ? static_cast<double>(allocations) / count : 0.0);
  return failed == 0 ? 0 : 1;
}

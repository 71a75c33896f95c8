// Cost of one agent exchange through the library next to raw libcurl on a reused handle,
// the time AbortAll takes to end blocked requests, and handle reuse, against a local
// nginx (bench/transport_nginx.sh) on loopback and on a UNIX socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client_handle.h"
#include "api/error.h"
#include "client/tav_client.h"
#include "raw_exchange.h"
#include "tav.h"
#include "transport/agent_connection.h"
#include "transport/curl_wrapper.h"

using namespace tav;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections and holds them open without ever answering: the upstream of the
// "/hang" location.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_CLOEXEC keeps the listener from being inherited by the nginx that is started later
    // through std::system.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0, so bind picks a free one and getsockname reads it back. The long
    // backlog leaves room for 256 connections arriving at once.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(wake_) != 0) {
      std::perror("silent listener");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses both listener_ and wake_.
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The byte makes the wake pipe readable, which ends AcceptLoop. The thread is joined before the
  // descriptors are closed, so that it never polls a closed one.
  ~SilentListener() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    CloseHeld();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }

  // Waits until that many connections are held; false after 10 s.
  bool AwaitHeld(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    // The predicate is tested before waiting too, so connections that arrived earlier count. It
    // tests for at least count, so leftovers of an earlier round must have been dropped with
    // CloseHeld.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }
  void CloseHeld() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : held_) close(fd);
    held_.clear();
  }

 private:
  void AcceptLoop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no timeout, so the wake pipe is the regular way out. It is looked at before
    // accepting, and its byte is never read.
    while (poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Taken after the accept, so that AwaitHeld and CloseHeld aren't kept waiting while no
      // connection arrives.
      std::lock_guard<std::mutex> guard(lock_);
      held_.push_back(fd);
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex lock_;  // guards held_
  std::condition_variable changed_;
  std::vector<int> held_;
  std::thread thread_;
};

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Closed again because nginx has to bind the port itself.
  close(fd);
  return ntohs(address.sin_port);
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

struct Nginx {
  std::string dir;
  std::string socket_path;
  int port = 0;
  std::string script = std::string(TAV_SOURCE_DIR) + "/bench/transport_nginx.sh";

  bool Start(int hang_port) {
    // An array and not a pointer to a literal, since mkdtemp writes the folder's name over the
    // X's.
    char pattern[] = "/tmp/tav-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    // The script is told the folder but not this path, so it has to create its socket under the
    // same name.
    socket_path = dir + "/nginx.sock";
    port = FreePort();
    std::string command = script + " start " + dir + " " + std::to_string(port) + " " + std::to_string(hang_port);
    if (std::system(command.c_str()) != 0) return false;
    // Up to 100 probes with pauses of 50 ms, about 5 s in all. The probe after the loop decides
    // the result, whichever way the loop ended.
    for (int i = 0; i < 100 && !CanConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CanConnect(port);
  }
  void Stop() {
    // dir is empty when no folder was made. After a later failure in Start it is set, so Stop
    // still removes the folder.
    if (dir.empty()) return;
    std::string command = script + " stop " + dir;
    (void)!std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Nginx g_nginx;
SilentListener* g_silent = nullptr;
std::shared_ptr<TavConnection> g_connection;
std::shared_ptr<TavConnection> g_limited;
std::shared_ptr<TavConnection> g_unlimited;

// Put together on each call, because the port is known only once Start has run.
std::string SmallUrl() { return "http://127.0.0.1:" + std::to_string(g_nginx.port) + "/small"; }

void RunRaw(benchmark::State& state, RawExchange& exchange) {
  for (auto _ : state) {
    if (exchange.Perform() != 200) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

// The URL is the same for both variants, only the socket path differs. Each benchmark thread
// builds its own exchange, as a libcurl easy handle must not be used by two threads at once.
void BM_RawCurl(benchmark::State& state, bool over_socket) {
  RawExchange exchange(SmallUrl(), over_socket ? g_nginx.socket_path : "", false);
  RunRaw(state, exchange);
}

void BM_RawCurlReset(benchmark::State& state, bool over_socket) {
  RawExchange exchange(SmallUrl(), over_socket ? g_nginx.socket_path : "", true);
  RunRaw(state, exchange);
}

// Unlike the raw variants, all threads share one connection, g_connection, so contention inside it
// is part of the result.
void BM_PerformRaw(benchmark::State& state, bool over_socket) {
  TavRequest request;
  request.method = "GET";
  request.path = "/small";
  request.sso = over_socket;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(g_connection->PerformRaw(request));
    } catch (const TavErrorException& e) {
      // Caught here because the function also runs on threads of the benchmark library, where an
      // escaping exception would end the program.
      state.SkipWithError(e.what());
      break;
    }
  }
}

// Every run of the library's rows starts on fresh connections to the server, as the raw
// rows' handles, made anew in every run, do. nginx's workers share the connections as they
// happen to accept them; kept from an earlier run, an uneven share would hold for every
// later run of the library's rows only, whose time would then be that of nginx's busiest
// worker rather than the client's.
template <std::shared_ptr<TavConnection>* connection, uint16_t limit>
void FreshConnection(const benchmark::State&) {
  try {
    *connection = CreateTavConnection(g_nginx.socket_path, limit);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    std::exit(1);
  }
}

// Repeated and, through main's default flags, interleaved at random, so that the ratios
// compare medians taken over the same stretch of time.
void ExchangeRuns(benchmark::internal::Benchmark* bench) {
  bench->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->Unit(benchmark::kMicrosecond);
  bench->Setup(&FreshConnection<&g_connection, 32>);
  bench->MinTime(0.3)->Repetitions(9)->DisplayAggregatesOnly(true);
}

// PrintRatios looks the results up by function name and by the names "loopback" and "unix". A
// renamed benchmark would silently lose its row.
BENCHMARK_CAPTURE(BM_RawCurl, loopback, false)->Apply(ExchangeRuns);
BENCHMARK_CAPTURE(BM_PerformRaw, loopback, false)->Apply(ExchangeRuns);
BENCHMARK_CAPTURE(BM_RawCurlReset, loopback, false)->Apply(ExchangeRuns);
BENCHMARK_CAPTURE(BM_RawCurl, unix, true)->Apply(ExchangeRuns);
BENCHMARK_CAPTURE(BM_RawCurlReset, unix, true)->Apply(ExchangeRuns);
BENCHMARK_CAPTURE(BM_PerformRaw, unix, true)->Apply(ExchangeRuns);

// Many threads on one connection, with a limit of 8 exchanges in flight (argument 8) or
// without one (0), next to raw libcurl on a handle per thread held to the same limit by a
// gate of the benchmark's own.

class BenchGate {
 public:
  explicit BenchGate(int limit) : free_(limit) {}
  void Enter() {
    std::unique_lock<std::mutex> lock(lock_);
    opened_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++free_;
    }
    opened_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  int free_;
};

void BM_PerformRawAtScale(benchmark::State& state) {
  TavConnection& connection = state.range(0) == 8 ? *g_limited : *g_unlimited;
  TavRequest request;
  request.method = "GET";
  request.path = "/small";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(connection.PerformRaw(request));
    } catch (const TavErrorException& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

void BM_RawCurlAtScale(benchmark::State& state) {
  static BenchGate gate(8);
  const bool limited = state.range(0) == 8;
  RawExchange exchange(SmallUrl(), "", false);
  for (auto _ : state) {
    if (limited) gate.Enter();
    const long status = exchange.Perform();
    if (limited) gate.Leave();
    if (status != 200) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

// As FreshConnection, for both connections of the rows below.
void FreshScaleConnections(const benchmark::State& state) {
  FreshConnection<&g_limited, 8>(state);
  FreshConnection<&g_unlimited, UINT16_MAX>(state);
}

void ScaleRuns(benchmark::internal::Benchmark* bench) {
  bench->ArgName("limit")->Arg(0)->Arg(8)->Threads(32)->Threads(128)->UseRealTime()->Unit(benchmark::kMicrosecond);
  bench->Setup(&FreshScaleConnections);
  bench->MinTime(0.3)->Repetitions(9)->DisplayAggregatesOnly(true);
}
BENCHMARK(BM_RawCurlAtScale)->Apply(ScaleRuns);
BENCHMARK(BM_PerformRawAtScale)->Apply(ScaleRuns);

// Cost curves (bench/plot): time per exchange from 1 to 128 threads without a limit, and of
// one download from 0 B to 1 GiB. The bodies are sparse files that nginx serves from the
// page cache; the two largest run once, as each needs its size in memory twice over while
// the reply grows.
void BM_CurveThreads(benchmark::State& state) { BM_PerformRawAtScale(state); }
BENCHMARK(BM_CurveThreads)
    ->Arg(0)
    ->ThreadRange(1, 128)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(true);

constexpr int64_t kCurveBodySizes[] = {0, 1 << 10, 64 << 10, 1 << 20, 16 << 20, 256 << 20, int64_t{1} << 30};

std::string CurveBodyPath(int64_t size) { return "/body/curve-" + std::to_string(size); }

void BM_CurveBodySize(benchmark::State& state) {
  TavRequest request;
  request.method = "GET";
  request.path = CurveBodyPath(state.range(0));
  for (auto _ : state) {
    try {
      HttpReply reply = g_unlimited->PerformRaw(request);
      if (reply.status != 200 || reply.body.size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("wrong reply");
        break;
      }
    } catch (const TavErrorException& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

void CurveBodySizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("bytes")->UseRealTime()->Unit(benchmark::kMicrosecond);
  for (int64_t size : kCurveBodySizes) {
    if (size < (256 << 20)) bench->Arg(size);
  }
  bench->Repetitions(3)->DisplayAggregatesOnly(true);
}
void CurveLargeBodySizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("bytes")->Arg(256 << 20)->Arg(int64_t{1} << 30)->UseRealTime()->Unit(benchmark::kMicrosecond);
  bench->Iterations(1)->Repetitions(1);
}
BENCHMARK(BM_CurveBodySize)->Apply(CurveBodySizes);
BENCHMARK(BM_CurveBodySize)->Apply(CurveLargeBodySizes);

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// What the iterations of an abort benchmark measured, reported as the medians and the
// maximum over them: from the abort to the return of the last blocked call ("median_ms",
// "max_ms"), the process's CPU time over that stretch, every thread's ("cpu_median_ms"),
// and the abort's own return ("call_median_ms").
struct AbortTimes {
  std::vector<double> latency_ms, cpu_ms, call_ms;

  void Add(benchmark::State& state, double latency, double cpu, double call = -1) {
    state.SetIterationTime(latency / 1000);
    latency_ms.push_back(latency);
    cpu_ms.push_back(cpu);
    if (call >= 0) call_ms.push_back(call);
  }
  void Report(benchmark::State& state) {
    auto median = [](std::vector<double>& values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    if (latency_ms.empty()) return;
    state.counters["median_ms"] = median(latency_ms);
    state.counters["max_ms"] = latency_ms.back();
    state.counters["cpu_median_ms"] = median(cpu_ms);
    if (!call_ms.empty()) state.counters["call_median_ms"] = median(call_ms);
  }
};

// One iteration: `count` calls blocked on a server that never answers, each on a thread of
// its own, ended by `abort`. `call` returns the code its call ended with. False when not
// every call was in flight and ended with code 12.
template <typename Call, typename Abort>
bool AbortBlocked(benchmark::State& state, AbortTimes& times, int count, Call call, Abort abort) {
  std::atomic<int> aborted{0};
  std::vector<Clock::time_point> returned(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      if (call() == TAV_ERROR_ABORTED) ++aborted;
      returned[static_cast<size_t>(i)] = Clock::now();
    });
  }
  const bool all_held = g_silent->AwaitHeld(static_cast<size_t>(count));
  const double cpu_before_ms = ProcessCpuMs();
  const Clock::time_point start = Clock::now();
  abort();
  const Clock::time_point abort_returned = Clock::now();
  for (std::thread& thread : threads) thread.join();
  const double cpu_ms = ProcessCpuMs() - cpu_before_ms;
  g_silent->CloseHeld();
  if (!all_held || aborted != count) return false;
  times.Add(state, MsSince(start, *std::max_element(returned.begin(), returned.end())), cpu_ms,
            MsSince(start, abort_returned));
  return true;
}

// From AbortAll to the return of the last of 32 or 256 requests blocked on a server that
// never answers.
void BM_AbortAllBlocked(benchmark::State& state) {
  const int kBlocked = static_cast<int>(state.range(0));
  std::shared_ptr<TavConnection> connection = CreateTavConnection(g_nginx.socket_path, static_cast<uint16_t>(kBlocked));
  TavRequest request;
  request.method = "GET";
  request.path = "/hang";
  AbortTimes times;
  // Every cut-off request logs an error line about its dropped handle; keep them off the table.
  tav_set_log_function([](const char*, void*) {}, nullptr);
  for (auto _ : state) {
    auto call = [&] {
      try {
        connection->PerformRaw(request);
      } catch (const TavErrorException& e) {
        return e.code;
      }
      return 0;
    };
    if (!AbortBlocked(state, times, kBlocked, call, [&] { connection->AbortAll(); })) {
      state.SkipWithError("not every request was in flight and aborted");
      break;
    }
  }
  tav_set_log_function(nullptr, nullptr);
  times.Report(state);
}
BENCHMARK(BM_AbortAllBlocked)->Arg(32)->Arg(256)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// The same through the exports: tav_client_abort_all ending calls of
// tav_client_http_roundtrip, each failing with its record and its log lines.
void BM_ClientAbortAllBlocked(benchmark::State& state) {
  const int kBlocked = static_cast<int>(state.range(0));
  tav_client client;
  auto service_client =
      std::make_unique<TavClient>(CreateTavConnection(g_nginx.socket_path, static_cast<uint16_t>(kBlocked)));
  service_client->SetAccessToken("bench-token");
  client.client = std::move(service_client);
  tav_http_request_t* request = nullptr;
  tav_error_free(tav_http_request_alloc("GET", "/hang", nullptr, 0, &request));
  AbortTimes times;
  tav_set_log_function([](const char*, void*) {}, nullptr);
  for (auto _ : state) {
    auto call = [&] {
      tav_http_response_t* response = nullptr;
      tav_error_t* error = tav_client_http_roundtrip(&client, request, &response);
      const int code = error != nullptr ? error->code : 0;
      tav_error_free(error);
      tav_error_free(tav_http_response_free(response));
      return code;
    };
    if (!AbortBlocked(state, times, kBlocked, call, [&] { tav_error_free(tav_client_abort_all(&client)); })) {
      state.SkipWithError("not every call was in flight and aborted");
      break;
    }
  }
  tav_set_log_function(nullptr, nullptr);
  tav_error_free(tav_http_request_free(request));
  times.Report(state);
}
BENCHMARK(BM_ClientAbortAllBlocked)->Arg(256)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// The floor under AbortAll: the same number of requests to "/hang" on bare sockets, each
// thread blocked in poll until the socket is shut down, so that the time is the kernel's
// own for shutting down and waking that many.
void BM_BareShutdownBlocked(benchmark::State& state) {
  const int kBlocked = static_cast<int>(state.range(0));
  AbortTimes times;
  const std::string request = "GET /hang HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (auto _ : state) {
    std::vector<int> sockets;
    for (int i = 0; i < kBlocked; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(g_nginx.port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        state.SkipWithError("can't send to nginx");
      }
      sockets.push_back(fd);
    }
    std::vector<Clock::time_point> returned(kBlocked);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBlocked; ++i) {
      threads.emplace_back([&, i] {
        pollfd waiting = {sockets[i], POLLIN, 0};
        (void)poll(&waiting, 1, 10000);
        returned[i] = Clock::now();
      });
    }
    bool all_held = g_silent->AwaitHeld(kBlocked);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // every thread in its poll
    const double cpu_before_ms = ProcessCpuMs();
    Clock::time_point start = Clock::now();
    for (int fd : sockets) shutdown(fd, SHUT_RDWR);
    for (std::thread& thread : threads) thread.join();
    const double cpu_ms = ProcessCpuMs() - cpu_before_ms;
    for (int fd : sockets) close(fd);
    g_silent->CloseHeld();
    if (!all_held) {
      state.SkipWithError("not every request reached the silent server");
      break;
    }
    times.Add(state, MsSince(start, *std::max_element(returned.begin(), returned.end())), cpu_ms);
  }
  times.Report(state);
}
BENCHMARK(BM_BareShutdownBlocked)->Arg(256)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// Recognises a new handle by the text of the log line, so a change to that message would leave the
// count at 0.
void CountCreatedHandles(const char* line, void* count) {
  if (std::strstr(line, "new cURL handle is created") != nullptr) ++*static_cast<std::atomic<int>*>(count);
}

// Handles created by a fresh connection (its location discovery included) over 10,000
// sequential requests.
void BM_HandlesFor10000Requests(benchmark::State& state) {
  std::atomic<int> created{0};
  // Set before the connection is made, so that handles created for its discovery are counted.
  tav_set_log_function(&CountCreatedHandles, &created);
  tav_error_free(tav_set_log_level(3));
  for (auto _ : state) {
    std::shared_ptr<TavConnection> connection = CreateTavConnection(g_nginx.socket_path, 32);
    TavRequest request;
    request.method = "GET";
    request.path = "/small";
    for (int i = 0; i < 10000; ++i) connection->PerformRaw(request);
  }
  tav_error_free(tav_set_log_level(0));
  // Removed before created goes out of scope, because the log function holds a pointer to it.
  tav_set_log_function(nullptr, nullptr);
  state.counters["handles_created"] = created.load();
}
// One iteration, as created isn't set back between iterations and would add up over several
// connections.
BENCHMARK(BM_HandlesFor10000Requests)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each run's real time per exchange for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The key joins the two names without a separator, such as "BM_RawCurl/loopbackthreads:8",
      // and PrintRatios has to build the same text.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times_[run.run_name.function_name + run.run_name.threads] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf(
        "\nMedian real time per exchange, us; ratio of PerformRaw to raw libcurl configured once"
        " (goal at 1 thread: <= 1.05), and to raw libcurl reset before every exchange\n");
    for (const char* transport : {"loopback", "unix"}) {
      for (int threads : {1, 8, 32}) {
        std::string suffix = std::string("/") + transport + "threads:" + std::to_string(threads);
        auto raw = times_.find("BM_RawCurl" + suffix);
        auto reset = times_.find("BM_RawCurlReset" + suffix);
        auto ours = times_.find("BM_PerformRaw" + suffix);
        // A filter on the command line can leave out some of the three. The row is printed only
        // when all are there.
        if (raw == times_.end() || reset == times_.end() || ours == times_.end()) continue;
        // Medians of 21 for PerformRaw, 20 for raw and 24 for raw with reset print a ratio of
        // 1.050 and 0.875 against reset.
        std::printf("  %-8s %2d threads: PerformRaw %7.2f  raw %7.2f  raw+reset %7.2f  ratio %.3f  vs reset %.3f\n",
                    transport, threads, ours->second, raw->second, reset->second, ours->second / raw->second,
                    ours->second / reset->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Flags given on the command line come later and win.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // The exchanges over the socket reuse their connection, as raw libcurl does.
  setenv("VELNOR_REUSE_UNIX_SOCKETS", "1", 1);
  SilentListener silent;
  g_silent = &silent;
  if (!g_nginx.Start(silent.port())) {
    std::fprintf(stderr, "can't start nginx under %s\n", g_nginx.dir.c_str());
    g_nginx.Stop();
    return 1;
  }
  for (int64_t size : kCurveBodySizes) {
    const std::string body = g_nginx.dir + CurveBodyPath(size);
    if (truncate(body.c_str(), 0) != 0) {
      FILE* file = std::fopen(body.c_str(), "w");
      if (file != nullptr) std::fclose(file);
    }
    if (truncate(body.c_str(), static_cast<off_t>(size)) != 0) std::perror(body.c_str());
  }
  int status = 0;
  try {
    g_connection = CreateTavConnection(g_nginx.socket_path, 32);
    g_limited = CreateTavConnection(g_nginx.socket_path, 8);
    g_unlimited = CreateTavConnection(g_nginx.socket_path, UINT16_MAX);
    RatioReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  g_connection.reset();
  g_limited.reset();
  g_unlimited.reset();
  g_nginx.Stop();
  return status;
}

// Streamed bodies against nginx (bench/nginx.sh), each next to raw libcurl streaming the same
// bytes with the same options: a body source that copies from a 1 MiB pattern and a sink that
// drops what it gets, on both sides.
// - BM_Stream1GiB: one upload and one download of 1 GiB through the round trip, each in a
//   child process of its own (this program run again with --child), so that the peak RSS
//   the kernel reports for the child (wait4) is the transfer's alone; raw libcurl does the
//   same in a child next to it, and the two times give the throughput ratio.
// - BM_StreamThroughput: 256 MiB each way in this process, the library and raw libcurl in
//   turn in every iteration.
// The 1 GiB rows run once: each moves 4 GiB over loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "bench_nginx.h"
#include "tav.h"
#include "transport/curl_options.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kGiB = 1LL << 30;
constexpr long long kThroughputBytes = 256LL << 20;
const char kUploadPath[] = "/upload/stream";

// The nginx body of that size.
std::string DownloadPath(long long size) { return size == kGiB ? "/body/1g" : "/body/256m"; }

BenchNginx g_nginx;

bool Succeeded(tav_error_t* error) {
  const bool ok = error == nullptr;
  tav_error_free(error);
  return ok;
}

const std::string& Pattern() {
  static const std::string pattern = [] {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }();
  return pattern;
}

// What both sides stream: the pattern over and over up to `size`, and a count of what came.
struct Streams {
  long long size = 0;
  long long received = 0;

  size_t Fill(long long offset, char* buffer, size_t room) const {
    const std::string& pattern = Pattern();
    const size_t at = static_cast<size_t>(offset % static_cast<long long>(pattern.size()));
    size_t count = std::min(room, pattern.size() - at);
    count = static_cast<size_t>(std::min<long long>(static_cast<long long>(count), size - offset));
    std::memcpy(buffer, pattern.data() + at, count);
    return count;
  }
};

long long LibrarySource(void* self, long long offset, void* buffer, size_t size) {
  return static_cast<long long>(static_cast<Streams*>(self)->Fill(offset, static_cast<char*>(buffer), size));
}
int LibrarySink(void* self, long long, const void*, size_t size) {
  static_cast<Streams*>(self)->received += static_cast<long long>(size);
  return 0;
}

// One streamed round trip through the client; whether it got a 200 and moved every byte.
bool LibraryTransfer(const tav_client_t* client, bool upload, long long size) {
  Streams streams{size};
  tav_http_request_t* request = nullptr;
  const std::string path = upload ? kUploadPath : DownloadPath(size);
  if (!Succeeded(tav_http_request_alloc(upload ? "POST" : "GET", path.c_str(), nullptr, 0, &request))) return false;
  if (upload) tav_error_free(tav_http_request_set_body_source(request, size, LibrarySource, &streams));
  if (!upload) tav_error_free(tav_http_request_set_response_sink(request, LibrarySink, &streams));
  tav_http_response_t* response = nullptr;
  const bool ok = Succeeded(tav_client_http_roundtrip(client, request, &response)) && response->status == 200 &&
                  (upload || streams.received == size);
  if (response != nullptr) tav_error_free(tav_http_response_free(response));
  tav_error_free(tav_http_request_free(request));
  return ok;
}

// Raw libcurl with the options and header lines of the library's exchange, streaming through
// its own read and write callbacks.
class RawStream {
 public:
  RawStream(const std::string& location, bool upload, long long size)
      : curl_(curl_easy_init()), url_(location + (upload ? kUploadPath : DownloadPath(size))), streams_{size} {
    headers_.Append("Authorization: Bearer bench-token");
    if (upload) headers_.Append("Expect: ");
    headers_.Append("User-Agent: tav-c/1.0");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    tav::SetNoSignal(curl_, "bench");
    tav::AllowOnlyWebProtocols(curl_, "bench");
    if (upload) {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Read);
      curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  }
  ~RawStream() { curl_easy_cleanup(curl_); }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  bool Perform(bool upload) {
    sent_ = 0;
    streams_.received = 0;
    long status = 0;
    const bool ok = curl_easy_perform(curl_) == CURLE_OK &&
                    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    return ok && (upload || streams_.received == streams_.size);
  }

 private:
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* raw = static_cast<RawStream*>(self);
    const size_t n = raw->streams_.Fill(raw->sent_, buffer, size * count);
    raw->sent_ += static_cast<long long>(n);
    return n;
  }
  static size_t Write(char*, size_t, size_t count, void* self) {
    static_cast<RawStream*>(self)->streams_.received += static_cast<long long>(count);
    return count;
  }

  CURL* curl_;
  std::string url_;
  tav::HeaderList headers_;
  Streams streams_;
  long long sent_ = 0;
};

tav_client_t* Connect() {
  tav_client_t* client = nullptr;
  if (!Succeeded(tav_set_ipc_path(g_nginx.SocketPath().c_str())) || !Succeeded(tav_connect_sso(&client)))
    return nullptr;
  return client;
}

std::string Location(const tav_client_t* client) {
  char location[256];
  unsigned required = 0;
  if (!Succeeded(tav_client_get_server_location(client, location, sizeof location, &required))) return "";
  return location;
}

// The child's side: one transfer, its seconds on standard output; exit status 0 when it
// moved every byte.
int RunChild(char** argv) {
  const bool library = std::strcmp(argv[2], "library") == 0;
  const bool upload = std::strcmp(argv[3], "upload") == 0;
  const long long size = std::atoll(argv[4]);
  g_nginx.dir = argv[5];
  tav_client_t* client = nullptr;
  std::string location;
  if (library) {
    client = Connect();
    if (client == nullptr) return 1;
  } else {
    location = argv[6];
  }
  const Clock::time_point start = Clock::now();
  bool ok;
  if (library) {
    ok = LibraryTransfer(client, upload, size);
  } else {
    RawStream raw(location, upload, size);
    ok = raw.Perform(upload);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (client != nullptr) tav_error_free(tav_client_destroy(client));
  std::printf("%.6f\n", seconds);
  return ok ? 0 : 1;
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;  // the child's peak resident set
};

ChildRun RunInChild(bool library, bool upload, long long size, const std::string& location) {
  ChildRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  const std::string size_text = std::to_string(size);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const char* args[] = {"/proc/self/exe",
                          "--child",
                          library ? "library" : "raw",
                          upload ? "upload" : "download",
                          size_text.c_str(),
                          g_nginx.dir.c_str(),
                          location.c_str(),
                          nullptr};
    execv("/proc/self/exe", const_cast<char**>(args));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[64];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.seconds = std::atof(text.c_str());
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
  return run;
}

double MibPerSecond(long long bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
}

void BM_Stream1GiB(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  tav_client_t* client = Connect();
  const std::string location = client != nullptr ? Location(client) : "";
  tav_error_free(tav_client_destroy(client));
  if (location.empty()) {
    state.SkipWithError("can't connect to nginx");
    return;
  }
  for (auto _ : state) {
    const ChildRun library = RunInChild(true, upload, kGiB, location);
    const ChildRun raw = RunInChild(false, upload, kGiB, location);
    if (!library.ok || !raw.ok) {
      state.SkipWithError("a transfer failed");
      break;
    }
    state.counters["library_peak_mib"] = library.peak_mib;
    state.counters["raw_peak_mib"] = raw.peak_mib;
    state.counters["library_mib_s"] = MibPerSecond(kGiB, library.seconds);
    state.counters["raw_mib_s"] = MibPerSecond(kGiB, raw.seconds);
  }
}
BENCHMARK(BM_Stream1GiB)->ArgName("upload")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamThroughput(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  tav_client_t* client = Connect();
  const std::string location = client != nullptr ? Location(client) : "";
  if (location.empty()) {
    tav_error_free(tav_client_destroy(client));
    state.SkipWithError("can't connect to nginx");
    return;
  }
  RawStream raw(location, upload, kThroughputBytes);
  double library_seconds = 0;
  double raw_seconds = 0;
  bool library_first = true;
  for (auto _ : state) {
    // Each side goes first in every other iteration, so that neither always meets the
    // server just after the other.
    double seconds[2] = {0, 0};  // library, raw
    bool ok = true;
    for (int side : {library_first ? 0 : 1, library_first ? 1 : 0}) {
      const Clock::time_point start = Clock::now();
      ok = ok && (side == 0 ? LibraryTransfer(client, upload, kThroughputBytes) : raw.Perform(upload));
      seconds[side] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!ok) {
      state.SkipWithError("a transfer failed");
      break;
    }
    library_seconds += seconds[0];
    raw_seconds += seconds[1];
    library_first = !library_first;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["library_mib_s"] = MibPerSecond(kThroughputBytes, library_seconds / runs);
  state.counters["raw_mib_s"] = MibPerSecond(kThroughputBytes, raw_seconds / runs);
  tav_error_free(tav_client_destroy(client));
}
BENCHMARK(BM_StreamThroughput)->ArgName("upload")->Arg(1)->Arg(0)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!g_nginx.StartOrSay()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_nginx.Stop();
  benchmark::Shutdown();
  return 0;
}

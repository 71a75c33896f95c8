// The nginx with canned replies (bench/nginx.sh) that a benchmark program talks to: the one
// bench/run started, named by TAV_BENCH_NGINX_DIR, or else one of the program's own.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

struct BenchNginx {
  std::string dir;
  bool own = false;
  std::string script = std::string(TAV_SOURCE_DIR) + "/bench/nginx.sh";

  bool Start() {
    const char* given_dir = std::getenv("TAV_BENCH_NGINX_DIR");
    if (given_dir != nullptr && *given_dir != '\0') {
      dir = given_dir;
      return true;
    }
    char pattern[] = "/tmp/tav-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    own = true;
    // Below the ephemeral range; the key-set servers and the token server take the five
    // ports after it.
    const int port = 20000 + static_cast<int>(getpid() % 12000);
    std::string command = script + " start " + dir + " " + std::to_string(port) + " 9 " + std::to_string(port + 1);
    if (std::system(command.c_str()) != 0) return false;
    for (int i = 0; i < 100 && !std::filesystem::exists(dir + "/keys-1000.sock"); ++i) usleep(50000);
    return std::filesystem::exists(dir + "/keys-1000.sock");
  }
  // Start(), or says on stderr why not and cleans up.
  bool StartOrSay() {
    if (Start()) return true;
    std::fprintf(stderr, "can't start nginx under %s\n", dir.c_str());
    Stop();
    return false;
  }
  void Stop() {
    if (!own) return;
    (void)!std::system((script + " stop " + dir).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    own = false;
  }
  std::string SocketPath() const { return dir + "/nginx.sock"; }
  // The server whose tokens carry an "exp".
  std::string TokenSocketPath() const { return dir + "/tokens.sock"; }
};

// The main of a program against the nginx: starts Google Benchmark and the nginx, calls
// `run` (which sets up, runs the benchmarks and drops what it set up, also when it throws)
// and stops both. Exit status 1 when the nginx cannot start or `run` throws.
template <typename Run>
int RunAgainstNginx(int argc, char** argv, BenchNginx& nginx, Run run) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!nginx.StartOrSay()) return 1;
  int status = 0;
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  nginx.Stop();
  benchmark::Shutdown();
  return status;
}

// The nginx with canned replies (bench/nginx.sh) that a benchmark program talks to: the one
// bench/run started, named by TAV_BENCH_NGINX_DIR, or else one of the program's own.
#pragma once

#include <unistd.h>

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

// The fault-under-load cycle, over and over for a given number of minutes, printing the
// calls, the failures by code and this process's memory and descriptors as it goes.
// Run through scripts/soak.sh MINUTES.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/agent_sim.h"
#include "support/fault_load.h"
#include "tav.h"

using tav_test::LoadTally;

namespace {

// Connects one client to a simulated agent and repeats fault cycles on it beside a load of calls,
// with one report line per cycle. Client, load and retry counter last for the whole run, so growth
// adds up across cycles and shows against the baseline taken before the connect. Failures by code
// are only reported; the exit status is 1 for a failed connect, a stuck cycle, a wrong answer or a
// failed final ping.
std::string Codes(const LoadTally& tally) {
  std::string text;
  for (const auto& [code, count] : tally.by_code) {
    // Each entry brings its own leading space because the caller prints it straight after
    // "failures:". Counts {0: 900, 3: 12} give " code3=12"; code 0 alone gives " none".
    if (code != 0) text += " code" + std::to_string(code) + "=" + std::to_string(count);
  }
  return text.empty() ? " none" : text;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
  tav_test::AgentSim sim;
  tav_error_free(tav_set_ipc_path(sim.SocketPath().c_str()));
  tav_test::FaultCycleOptions options;
  tav_error_free(tav_set_max_concurrent_requests(static_cast<unsigned short>(options.in_flight_limit)));
  const int descriptors = tav_test::OpenDescriptors();
  const int threads = tav_test::ThreadCount();
  std::printf("baseline: rss %ld KiB, heap %ld KiB, %d descriptors, %d threads\n", tav_test::ResidentKiB(),
              tav_test::HeapInUseKiB(), descriptors, threads);
  int status = 0;
  {
    tav_test::RetryLineCounter retries;
    tav_client_t* client = nullptr;
    tav_error_t* error = tav_connect_sso(&client);
    if (error != nullptr) {
      std::printf("connect failed: code %d\n", error->code);
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double, std::ratio<60>>(minutes);
    tav_test::CallLoad load(client, sim.AgentId(), 32);
    // The deadline is checked only between cycles, so the last cycle may run past it. An argument
    // of 0 runs no cycle and leaves just the final checks.
    for (int cycle = 1; std::chrono::steady_clock::now() < end; ++cycle) {
      const std::string stuck = tav_test::RunFaultCycle(sim, client, load, retries, options);
      const LoadTally tally = load.Tally();
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      std::printf("%5llds cycle %d: %llu calls, failures:%s, wrong %llu, rss %ld KiB, heap %ld KiB, %d descriptors\n",
                  static_cast<long long>(elapsed.count()), cycle, static_cast<unsigned long long>(tally.calls),
                  Codes(tally).c_str(), static_cast<unsigned long long>(tally.wrong), tav_test::ResidentKiB(),
                  tav_test::HeapInUseKiB(), tav_test::OpenDescriptors());
      std::fflush(stdout);
      if (!stuck.empty()) {
        std::printf("no progress in phase: %s\n", stuck.c_str());
        status = 1;
        break;
      }
    }
    // The load was given the client, so it has to stop before the client is destroyed below.
    load.Stop();
    const LoadTally tally = load.Tally();
    for (const std::string& sample : tally.wrong_samples) std::printf("  wrong: %s\n", sample.c_str());
    if (tally.wrong != 0) status = 1;
    error = tav_client_ping(client);
    std::printf("ping afterwards: %s\n", error == nullptr ? "ok" : "failed");
    if (error != nullptr) status = 1;
    tav_error_free(error);
    tav_client_destroy(client);
  }
  // Taken after the block has ended, with client, load and counter gone but the simulator still up
  // as at the baseline, so both lines compare like with like.
  std::printf("end: rss %ld KiB, heap %ld KiB, %d descriptors (baseline %d), %d threads (baseline %d)\n",
              tav_test::ResidentKiB(), tav_test::HeapInUseKiB(), tav_test::OpenDescriptors(), descriptors,
              tav_test::ThreadCount(), threads);
  return status;
}

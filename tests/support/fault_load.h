// Many threads calling one client handle while the stand-in service fails in every way it
// can: shared by the fault-under-load test and the soak run (scripts/soak.sh).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_sim.h"
#include "tav.h"

namespace tav_test {

// What the calls of a load returned so far.
struct LoadTally {
  uint64_t calls = 0;
  std::map<int, uint64_t> by_code;  // 0: success
  // Calls that returned something no call may return: an unexpected code, a success with a
  // wrong or missing result. One description per kind, for the failure message.
  uint64_t wrong = 0;
  std::vector<std::string> wrong_samples;
};

// Threads that call ping, round trips to "/echo", token requests and the agent id on one
// handle until stopped, each checking what it got back.
class CallLoad {
 public:
  CallLoad(const tav_client_t* client, const std::string& agent_id, int threads);
  ~CallLoad();
  CallLoad(const CallLoad&) = delete;
  CallLoad& operator=(const CallLoad&) = delete;

  // Waits until this many more calls have returned; false when they have not within two
  // minutes, which only a call that never returns takes.
  bool AwaitCalls(uint64_t more);
  // Ends the threads after their current call and waits for them (aborting the calls that
  // have not returned after two minutes).
  void Stop();
  LoadTally Tally() const;

 private:
  void Run(int thread);
  void Record(int code, const std::string& wrong);

  const tav_client_t* client_;
  const std::string agent_id_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;  // guards tally_
  std::condition_variable returned_;
  LoadTally tally_;
  size_t finished_ = 0;  // threads that have left their loop
  std::vector<std::thread> threads_;
};

// Counts log lines that report a retry, so that a phase can wait until calls are failing.
class RetryLineCounter {
 public:
  RetryLineCounter();  // installs itself as the log sink at warning level
  ~RetryLineCounter();
  uint64_t Count() const;
  // Waits until the count reaches the value; false after two minutes.
  bool AwaitCount(uint64_t count);

 private:
  static void Receive(const char* line, void* self);
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  uint64_t count_ = 0;
};

// One pass through every fault of the stand-in, each phase lasting until the load has made
// `calls_per_phase` more calls (or, for an outage, until calls have failed and retried).
// Returns "" or the first phase that did not make progress.
struct FaultCycleOptions {
  int in_flight_limit = 8;  // the connection's concurrency limit
  uint64_t calls_per_phase = 64;
};
std::string RunFaultCycle(AgentSim& sim, const tav_client_t* client, CallLoad& load, RetryLineCounter& retries,
                          const FaultCycleOptions& options);

// Open descriptors and threads of this process.
int OpenDescriptors();
int ThreadCount();
// Resident memory of this process in KiB.
long ResidentKiB();
// Heap bytes in use (allocated and not freed, mallinfo2's uordblks plus hblkhd), in KiB:
// unlike the resident size it falls again when memory is freed.
long HeapInUseKiB();

}  // namespace tav_test

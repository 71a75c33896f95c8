/*
 * Keeps several threads calling one client handle while the simulated service is made to fail in
 * one way after another. The threads turn each outcome into a CallResult and add it to a tally
 * under one mutex; a condition variable announces each addition, so RunFaultCycle can wait for a
 * number of further calls and name the phase that stalls. The outage phase is measured by logged
 * retries instead, so a RetryLineCounter has to exist before the cycle starts. The last functions
 * read descriptor, thread and memory figures of the process.
 */
#include "support/fault_load.h"

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tav_test {
namespace {

// Bounds each single wait in this code, not a whole cycle, which may take several times as long.
constexpr auto kGiveUp = std::chrono::minutes(2);

// Codes a call may end with while the service fails: the link (3), an abort (12) and a
// server error the service reported (15).
bool ExpectedFailure(int code) {
  return code == TAV_ERROR_CONNECTION || code == TAV_ERROR_ABORTED || code == TAV_ERROR_SERVER;
}

// The two members are independent: an expected failure has a code and an empty `wrong`, while a
// success with bad content has code 0 and a description.
struct CallResult {
  int code = 0;
  std::string wrong;  // "" when what came back is right
};

// Takes over the error record, null meaning success, and frees it; the message is copied into the
// result before that.
CallResult FromRecord(tav_error_t* error, const char* call) {
  CallResult result;
  if (error != nullptr) {
    result.code = error->code;
    if (!ExpectedFailure(error->code)) {
      result.wrong = std::string(call) + " failed with code " + std::to_string(error->code) + ": " +
                     (error->message ? error->message : "(no message)");
    }
    tav_error_free(error);
  }
  return result;
}

// Replaces the string's content, so after several calls it would hold the last piece only.
void AppendBody(const void* body, unsigned int length, void* out) {
  static_cast<std::string*>(out)->assign(static_cast<const char*>(body), length);
}

CallResult RoundTrip(const tav_client_t* client, int thread, uint64_t serial) {
  const std::string path = "/echo/load/" + std::to_string(thread) + "/" + std::to_string(serial);
  tav_http_request_t* request = nullptr;
  tav_error_t* error = tav_http_request_alloc("GET", path.c_str(), nullptr, 0, &request);
  if (error != nullptr) return FromRecord(error, "request");
  tav_http_response_t* response = nullptr;
  CallResult result = FromRecord(tav_client_http_roundtrip(client, request, &response), "round trip");
  tav_http_request_free(request);
  // A failed call ends here, so the checks below judge only calls that reported success.
  if (result.code != 0) return result;
  if (response == nullptr) return {0, "round trip succeeded without a response"};
  int status = 0;
  // If the status cannot be read it stays 0 and is reported below as a wrong answer.
  tav_error_free(tav_http_response_get_status_code(response, &status));
  std::string body;
  tav_error_free(tav_http_response_get_body(response, &AppendBody, &body));
  tav_http_response_free(response);
  // Scripted failures come back as replies; a reply to another request would be a mix-up.
  if (status == 500 || status == 503) return result;
  if (status != 200) return {0, "round trip answered " + std::to_string(status)};
  // The quotes are part of the search: without them a reply for /echo/load/1/23 would pass as one
  // for /echo/load/1/2.
  if (body.find("\"" + path + "\"") == std::string::npos) return {0, "round trip got another reply: " + body};
  return result;
}

CallResult AuthToken(const tav_client_t* client) {
  char token[4096];
  unsigned int required = 0;
  CallResult result =
      FromRecord(tav_client_get_auth_token(client, nullptr, token, sizeof token, &required), "auth token");
  // A JWT starts with the base64url form of `{"`, which is "eyJ"; rfind from position 0 tests the
  // prefix only. The code is checked first because after a failure the buffer may never have been
  // written.
  if (result.code == 0 && std::string(token).rfind("eyJ", 0) != 0) result.wrong = "auth token is not a JWT";
  return result;
}

CallResult ServerId(const tav_client_t* client, const std::string& agent_id) {
  char id[256];
  unsigned int required = 0;
  CallResult result = FromRecord(tav_client_get_server_id(client, id, sizeof id, &required), "server id");
  // The short circuit matters: `id` has no initial value and is read only after a success.
  if (result.code == 0 && agent_id != id) result.wrong = std::string("server id is ") + id;
  return result;
}

// Returns the number of one line of the status file, or -1 if the file or the field is missing.
long StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Comparing the colon too keeps a longer field name from matching. stol skips the blanks
    // before the number and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Waits until the newest script has answered as often as it may; false after the give-up
// time.
bool AwaitNewestScriptExhausted(AgentSim& sim) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  for (;;) {
    const std::vector<int> left = sim.ScriptTimesLeft();
    // The last entry is taken as the newest script; an empty list counts as exhausted.
    if (left.empty() || left.back() == 0) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With TAV_FAULT_TRACE set, each phase is reported on standard error as it starts.
void Trace(const CallLoad& load, const char* phase) {
  if (std::getenv("TAV_FAULT_TRACE") == nullptr) return;
  const LoadTally tally = load.Tally();
  std::string codes;
  for (const auto& [code, count] : tally.by_code) codes += " " + std::to_string(code) + ":" + std::to_string(count);
  std::fprintf(stderr, "phase %s after %llu calls,%s\n", phase, static_cast<unsigned long long>(tally.calls),
               codes.c_str());
}

}  // namespace

CallLoad::CallLoad(const tav_client_t* client, const std::string& agent_id, int threads)
    : client_(client), agent_id_(agent_id) {
  // The threads start using the object at once, which is why threads_ is declared last: the mutex,
  // tally and flags they touch are initialised by then.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
}

CallLoad::~CallLoad() { Stop(); }

void CallLoad::Run(int thread) {
  for (uint64_t serial = 0; !stopping_.load(); ++serial) {
    CallResult result;
    // The thread number shifts the sequence so that the threads do not all make the same kind of
    // call: thread 0 starts with a ping, thread 1 with a round trip, and thread 3 reaches its
    // first ping at serial 1.
    switch ((thread + serial) % 4) {
      case 0:
        result = FromRecord(tav_client_ping(client_), "ping");
        break;
      case 1:
        result = RoundTrip(client_, thread, serial);
        break;
      case 2:
        result = AuthToken(client_);
        break;
      default:
        result = ServerId(client_, agent_id_);
        break;
    }
    Record(result.code, result.wrong);
  }
  // Reached once per thread, after its last Record; Stop waits for this count before it joins.
  std::lock_guard<std::mutex> guard(lock_);
  ++finished_;
  returned_.notify_all();
}

void CallLoad::Record(int code, const std::string& wrong) {
  std::lock_guard<std::mutex> guard(lock_);
  ++tally_.calls;
  ++tally_.by_code[code];
  if (!wrong.empty()) {
    ++tally_.wrong;
    // The samples end at ten so that a long run cannot fill memory, while the count above goes on.
    if (tally_.wrong_samples.size() < 10) tally_.wrong_samples.push_back(wrong);
  }
  returned_.notify_all();
}

bool CallLoad::AwaitCalls(uint64_t more) {
  std::unique_lock<std::mutex> guard(lock_);
  // The target is relative to the moment of the call: with 100 calls recorded and 64 asked for, it
  // waits for 164. Calls already under way count as well when they return.
  const uint64_t target = tally_.calls + more;
  return returned_.wait_for(guard, kGiveUp, [&] { return tally_.calls >= target; });
}

void CallLoad::Stop() {
  stopping_ = true;
  {
    // A call that hangs (a fault no phase ended) is aborted rather than waited for forever.
    std::unique_lock<std::mutex> guard(lock_);
    while (!returned_.wait_for(guard, kGiveUp, [&] { return finished_ == threads_.size(); })) {
      // The lock is released for the abort because the aborted calls come back through Record,
      // which needs it. The loop then waits again, and aborts again if threads are still out.
      guard.unlock();
      tav_error_free(tav_client_abort_all(client_));
      guard.lock();
    }
  }
  for (std::thread& thread : threads_) {
    // The check lets the destructor run Stop again after an explicit call.
    if (thread.joinable()) thread.join();
  }
}

LoadTally CallLoad::Tally() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tally_;
}

RetryLineCounter::RetryLineCounter() {
  tav_set_log_function(&RetryLineCounter::Receive, this);
  tav_error_free(tav_set_log_level(1));
}

// Takes the sink away because it holds a pointer to this object, then sets the log level to 0.
RetryLineCounter::~RetryLineCounter() {
  tav_set_log_function(nullptr, nullptr);
  tav_error_free(tav_set_log_level(0));
}

void RetryLineCounter::Receive(const char* line, void* self) {
  auto* counter = static_cast<RetryLineCounter*>(self);
  // The count rests on this wording of the log line; if the library's text changes, AwaitCount
  // runs into its time limit.
  if (std::string(line).find("retrying operation after") == std::string::npos) return;
  std::lock_guard<std::mutex> guard(counter->lock_);
  ++counter->count_;
  counter->arrived_.notify_all();
}

uint64_t RetryLineCounter::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

bool RetryLineCounter::AwaitCount(uint64_t count) {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, kGiveUp, [&] { return count_ >= count; });
}

// The phases build on each other, and each failed wait returns at once, leaving the current script
// and listener state in place. Only a full pass reaches the Reset.
std::string RunFaultCycle(AgentSim& sim, const tav_client_t* client, CallLoad& load, RetryLineCounter& retries,
                          const FaultCycleOptions& options) {
  const uint64_t calls = options.calls_per_phase;
  const int limit = options.in_flight_limit;
  // Scripts on "*" answer every request, the service's own ones (status, tokens) too.
  SimReply unavailable;
  unavailable.status = 503;
  unavailable.domain = "AGENT_CORE";
  unavailable.code = "UNAVAILABLE";
  unavailable.retry_after_s = 1;
  // The scripts are finite and scale with the limit, so that calls can succeed again within a
  // phase: with a limit of 8, 16 replies here and 32 in the next phase.
  unavailable.times = 2 * limit;
  Trace(load, "503");
  sim.Script("*", unavailable);
  if (!load.AwaitCalls(calls)) return "503 with Retry-After";

  SimReply server_error;
  server_error.status = 500;
  server_error.body = "broken";
  server_error.times = 4 * limit;
  Trace(load, "500");
  sim.Script("*", server_error);
  if (!load.AwaitCalls(calls)) return "500";

  SimReply dropped;
  dropped.drop = true;
  dropped.times = 2 * limit;
  Trace(load, "drop");
  sim.Script("*", dropped);
  if (!load.AwaitCalls(calls)) return "dropped connections";

  SimReply stalled;
  stalled.pass_through = true;
  stalled.delay_ms = 100;
  stalled.times = 4 * limit;
  Trace(load, "stall");
  sim.Script("*", stalled);
  if (!load.AwaitCalls(calls)) return "stalled replies";

  // As many requests hang as may be in flight; the abort ends them, and the calls queued
  // at the limit go on.
  SimReply hung;
  hung.hang = true;
  hung.times = limit;
  Trace(load, "hang");
  sim.Script("*", hung);
  // The abort must wait until the script is used up. Sent earlier, it would leave hanging replies
  // for later requests, which nothing in this cycle would then end.
  if (!AwaitNewestScriptExhausted(sim)) return "hanging requests";
  const uint64_t aborted_before = load.Tally().by_code[TAV_ERROR_ABORTED];
  Trace(load, "abort");
  tav_error_free(tav_client_abort_all(client));
  if (!load.AwaitCalls(calls)) return "abort of hanging requests";
  // Only the increase counts, since the tally covers the load's whole life: with 5 aborts before
  // and a limit of 8, at least 13 are needed now.
  if (load.Tally().by_code[TAV_ERROR_ABORTED] < aborted_before + static_cast<uint64_t>(limit)) {
    return "abort of hanging requests ended fewer calls than hung";
  }

  Trace(load, "stop");
  sim.StopListening();
  // Waits for two retries beyond those already logged, which shows that calls are meeting the
  // closed listener before it opens again.
  if (!retries.AwaitCount(retries.Count() + 2)) return "stopped service";
  Trace(load, "start");
  sim.StartListening();
  if (!load.AwaitCalls(calls)) return "restarted service";

  Trace(load, "new port");
  sim.StartListeningOnNewPort();
  if (!load.AwaitCalls(calls)) return "service on a new port";
  sim.Reset();
  return "";
}

int OpenDescriptors() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  // With 8 entries read, 5 descriptors are reported.
  return count - 3;  // ".", ".." and the directory's own descriptor
}

int ThreadCount() { return static_cast<int>(StatusField("Threads")); }

long ResidentKiB() { return StatusField("VmRSS"); }

long HeapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  // The bytes are added before the division, so rounding happens once: 1536 and 1024 bytes give 2
  // KiB.
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

}  // namespace tav_test

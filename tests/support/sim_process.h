// Runs one of the Python stand-in services (sim/*.py) as a child process and talks to its
// control port. Shared by the drivers of the stand-in agent-core service and management
// server; the control requests are described in sim/README.md.
#pragma once

#include <string>
#include <vector>

#include "support/agent_sim.h"

namespace tav_test {

class SimProcess {
 public:
  // Starts TAV_PYTHON with sim/<script> in a fresh work dir under /tmp and waits for its
  // ready line. With a socket name, the stand-in also listens on that UNIX socket in its
  // work dir. Throws std::runtime_error, with the stand-in's log, when it does not come up.
  SimProcess(const std::string& script, const std::string& socket_name,
             const std::vector<std::string>& extra_args = {});
  // Ends the child, waits for it and removes the work dir.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int pid() const { return pid_; }
  const std::string& work_dir() const { return work_dir_; }
  const std::string& socket_path() const { return socket_path_; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // The ready line as printed (a JSON object), for members a particular stand-in adds.
  const std::string& ready_line() const { return ready_line_; }

  // One control request; returns the reply body. Throws std::runtime_error when the
  // stand-in cannot be reached or answers with a status other than 200.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const;

  // Controls every stand-in has.
  void Script(const std::string& pattern, const SimReply& reply) const;
  void Reset() const;
  std::vector<int> ScriptTimesLeft() const;
  std::vector<SimRequest> Requests() const;
  // Requests whose target starts with the prefix.
  std::vector<SimRequest> RequestsTo(const std::string& prefix) const;
  void ClearRequests() const;
  void StopListening() const;
  void StartListening() const;
  // Listens again on the same socket path but a fresh TCP port, which port() reports from
  // now on; returns it.
  int StartListeningOnNewPort();

 private:
  void Spawn(const std::vector<std::string>& argv);
  void ReadReadyLine();
  void Terminate();

  std::string work_dir_;
  std::string socket_path_;
  std::string ready_line_;
  int port_ = 0;
  int control_port_ = 0;
  int pid_ = -1;
  int stdin_fd_ = -1;   // write end of the child's stdin: the child exits when it closes
  int stdout_fd_ = -1;  // read end of the child's stdout, open until the ready line is read
};

// JSON string literal for raw bytes: the stand-ins read every byte as one code point, so any
// byte sequence survives the trip (the same convention as the recorded requests).
std::string JsonBytes(const std::string& bytes);
// The reverse: the bytes of a string the stand-in wrote (UTF-8 of one code point per byte).
std::string BytesFromJsonText(const std::string& text);
// Recorded requests from the reply of the request list control.
std::vector<SimRequest> ParseRecordedRequests(const std::string& json);

}  // namespace tav_test

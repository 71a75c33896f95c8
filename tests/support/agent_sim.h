// Driver of the stand-in agent-core service (sim/agent_core.py): starts it as a separate
// process on a UNIX socket and a loopback port, scripts its answers and reads back exactly
// what the library sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tav_test {

class SimProcess;

// One request as the stand-in received it.
struct SimRequest {
  std::string listener;              // "unix" or "tcp"
  std::string method;                // as sent
  std::string target;                // path with query, as sent
  std::vector<std::string> headers;  // "Name: value" lines in the order received
  std::string body;                  // raw bytes
  double received_at = 0;            // seconds on the stand-in's monotonic clock
  int connection = 0;                // 1, 2, ...: the accepted connection that carried it

  // Value of the first header with that name (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A scripted answer for requests whose target matches. A pattern ending in "*" matches
// every target with that prefix; otherwise the whole target (path and query) must match.
struct SimReply {
  std::string method;  // empty: any method
  int status = 200;
  std::string body;          // sent verbatim
  std::string content_type;  // empty: no Content-Type line
  // JSON error body {"domain":..,"code":..,"debug":{"msg":..}} with Content-Type
  // "application/json"; used when domain or code is set and body is empty.
  std::string domain;
  std::string code;
  std::string debug_msg;
  int retry_after_s = -1;                  // >= 0: a "Retry-After" line
  std::vector<std::string> extra_headers;  // more "Name: value" lines
  int delay_ms = 0;                        // wait before answering
  bool hang = false;                       // accept the request and never answer
  bool drop = false;                       // send part of the reply, then close the connection
  bool close = false;                      // read the request, then close the connection unanswered
  long cut_upload_after = -1;              // >= 0: read the head and that many body bytes, then reset mid-upload
  bool pass_through = false;               // answer as the endpoint would, after delay_ms (a slow service)
  int times = -1;                          // how many matching requests it answers; -1: all
};

class AgentSim {
 public:
  // Starts the stand-in with a fresh home directory and waits until both listeners are up.
  AgentSim();
  ~AgentSim();
  AgentSim(const AgentSim&) = delete;
  AgentSim& operator=(const AgentSim&) = delete;

  const std::string& SocketPath() const { return socket_path_; }
  int Port() const { return port_; }
  // The base address the status reply reports: "http://127.0.0.1:<port>".
  std::string Location() const;
  // A folder of the stand-in's own (holds the unit temp directory with shared.prv/.pub).
  const std::string& WorkDir() const { return work_dir_; }
  // Process id of the stand-in (gone once the driver is destroyed).
  int Pid() const { return pid_; }
  // The folder "tempDirectory" of "/api/agent/v1/env": holds shared.prv and shared.pub.
  std::string TempDirectory() const;
  // What "/api/agent/v1/id" answers.
  std::string AgentId() const;

  // Scripts are tried newest first; a script with times left answers, then the built-in
  // behaviour of the endpoint applies.
  void Script(const std::string& pattern, const SimReply& reply);
  // How many answers each script has left (-1: unlimited), oldest first.
  std::vector<int> ScriptTimesLeft() const;
  // Forgets scripts, recorded requests and state changed through the controls below.
  void Reset();
  std::vector<SimRequest> Requests() const;
  // Requests whose target starts with the prefix.
  std::vector<SimRequest> RequestsTo(const std::string& prefix) const;
  void ClearRequests();

  // Closes both listeners (open connections are cut) and opens them again on the same
  // socket path and port.
  void StopListening();
  void StartListening();
  // Stops, then listens on the same socket path and a fresh TCP port, which the default
  // status reply, Port() and Location() report from then on.
  void StartListeningOnNewPort();
  // Makes the status reply report another location (for example a dead port).
  void SetLocation(const std::string& location);
  // Sets the registration as if the agent had registered: a JSON object with any of "cloud",
  // "server", "tenantId", "tenantUUID", "clusterId", "addresses", "publicKey" (defaults for the
  // others, see sim/README.md); "null" leaves the agent unregistered.
  void SetRegistration(const std::string& registration_json);
  // The location a unit last reported with a PUT to "/api/agent/v1/units/<name>"; "" if none.
  std::string UnitLocation(const std::string& unit) const;

  // Identity provider.
  void AddUser(const std::string& user, const std::string& password);
  // Bearer tokens that "/idp/clients" accepts in addition to the ones the stand-in issued.
  void AcceptBearer(const std::string& token);
  // PEM public key whose signatures "/idp/clients" accepts for "pki." assertions, besides
  // the shared key pair of the unit temp directory.
  void AcceptPublicKey(const std::string& pem);
  // An OAuth2 client that "/idp/token" accepts, as if it had registered at "/idp/clients".
  void AddClient(const std::string& client_id, const std::string& client_secret);
  // "/idp/token" rejects every client with 401 and code "InvalidClient" while set.
  void RejectClients(bool reject);
  // Tokens issued so far stop being accepted by protected endpoints (401, domain
  // "AGENT_CORE"), so that the library has to fetch a new one.
  void RevokeTokens();
  // Tokens issued from now on expire that many seconds (fractions kept below 60) after they
  // are issued, and protected endpoints refuse them then.
  void SetTokenLifetime(double seconds);
  // Signs claims with one of the stand-in's keys ("k1", "k2", "k3"; see sim/README.md)
  // and an optional extra header (JSON object text); returns the compact token.
  std::string SignToken(const std::string& claims_json, const std::string& key = "k1",
                        const std::string& header_json = "{}");

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const;
  std::string ReadyMember(const std::string& name) const;

  std::string work_dir_;
  std::string socket_path_;
  int port_ = 0;
  int control_port_ = 0;
  int pid_ = -1;
  std::unique_ptr<SimProcess> process_;
};

}  // namespace tav_test

// Driver of the stand-in management server and identity provider (sim/management_server.py):
// starts it as a separate process listening over HTTP and HTTPS on loopback ports, scripts its
// answers, sets up users, tokens and clients, and reads back exactly what the library sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent_sim.h"

namespace tav_test {

class SimProcess;

// An agent the stand-in holds a registration for.
struct MgmtAgent {
  std::string id;               // the "id" of the registration body
  std::string registration_id;  // as the registration reply gave it
  std::string client_id;        // the OAuth2 client issued for it
  std::string client_secret;
  bool confirmed = false;  // the registration was confirmed with that client's token
};

class MgmtSim {
 public:
  // Starts the stand-in with a fresh work dir and waits until both listeners are up.
  MgmtSim();
  ~MgmtSim();
  MgmtSim(const MgmtSim&) = delete;
  MgmtSim& operator=(const MgmtSim&) = delete;

  // "http://127.0.0.1:<port>"; recorded requests to it have the listener "tcp".
  std::string HttpUrl() const;
  // "https://127.0.0.1:<port>"; recorded requests to it have the listener "https".
  std::string HttpsUrl() const;
  // PEM file of the self-signed certificate of the HTTPS listener (for 127.0.0.1 and
  // localhost), made at start; no default trust store holds it.
  const std::string& CertificatePath() const { return certificate_path_; }

  // Scripts are tried newest first; a script with times left answers, then the built-in
  // behaviour of the endpoint applies. A scripted answer changes no state.
  void Script(const std::string& pattern, const SimReply& reply);
  // Forgets scripts, recorded requests, users, tokens, clients, registrations and the
  // addresses set below.
  void Reset();
  std::vector<SimRequest> Requests() const;
  // Requests whose target starts with the prefix.
  std::vector<SimRequest> RequestsTo(const std::string& prefix) const;
  void ClearRequests();

  // Closes both listeners (open connections are cut) and opens them again on the same ports.
  void StopListening();
  void StartListening();

  // A user of the password grant and the account lookup; with a one-time code, the grant
  // also needs "totp_code" set to it.
  void AddUser(const std::string& login, const std::string& password, const std::string& totp = "");
  // A bearer token accepted as a user's, besides the ones the password grant issues.
  void AddUserToken(const std::string& token);
  // An OAuth2 client the client-credentials grant accepts, besides the ones issued at
  // registration.
  void AddClient(const std::string& client_id, const std::string& client_secret);
  // "server_url" of the account lookup; by default HttpUrl().
  void SetAccountServerUrl(const std::string& url);
  // "idp"."address" of the registration reply, "" included; by default the base URL of the
  // listener the registration came to.
  void SetIdpAddress(const std::string& address);
  // Client-credentials tokens issued from now on are compact JWTs expiring that many
  // seconds after they are issued.
  void SetTokenLifetime(double seconds);

  // Registered agents, in the order they registered; unregistered ones are gone.
  std::vector<MgmtAgent> Agents() const;

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const;

  std::unique_ptr<SimProcess> process_;
  int https_port_ = 0;
  std::string certificate_path_;
};

}  // namespace tav_test

// The messages of direct registration with the management server's agent manager.
#pragma once

#include <string>
#include <vector>

#include "tav.h"

namespace tav {

// What one registration of the agent is made with: the caller's server and credentials
// (a login and password, with an optional one-time code, or a token; NULL where not given)
// and the values of its register info.
struct AgentRegistration {
  // The server, kind and values of the register info, without credentials.
  static AgentRegistration From(const tav_register_info& info);

  const char* server = nullptr;
  bool cloud = false;
  const char* login = nullptr;
  const char* password = nullptr;
  const char* totp = nullptr;
  const char* token = nullptr;
  std::string cluster_id;
  std::string tenant_id;
  std::string deployment_tag;
  std::string zmq_public_key;
  std::string oauth_client_secret;
  const char* origin = nullptr;
};

struct UnitVersion {
  std::string name;
  std::string release_id = "0.0.0";
  std::string build = "1";
};

// What the agent says about itself; the fixed values are this library's own.
struct AgentRegistrationRequest {
  std::string id;
  std::string cluster_id;
  std::string hostname;
  std::string core_release_id = "1.0.1";
  std::string core_build = "403";
  std::vector<UnitVersion> units;
  std::string tenant_id;
  std::string platform_family = "LINUX";
  std::string platform_arch = "X86";
  std::string platform_name = "linux";
  std::string deployment_tag;
  std::string agent_public_key;
  std::string oauth_client_secret;
};

// What the server hands back: the agent's OAuth2 client, tenant, identity provider and
// messaging gateway.
struct AgentRegistrationReply {
  std::string client_id;
  std::string client_secret;
  std::string tenant_id;
  std::string tenant_uuid;  // the server does not report one
  std::string registration_id;
  std::string idp_address;  // normalised
  std::string idp_name;
  std::vector<std::string> zmq_gateway_addresses;
  std::string zmq_gateway_public_key;
};

// The host name sent at registration; "" when it cannot be read.
std::string HostName();
// "https://" unless the text has a scheme of http or https, and no trailing "/".
std::string NormalizeServerUrl(const std::string& url);
// Compact JSON with members in byte order; empty optional members are left out.
std::string BuildRegistrationBody(const AgentRegistrationRequest& request);
// Throws code 4, naming the first missing or mistyped member.
AgentRegistrationReply ParseRegistrationReply(const std::string& body);

}  // namespace tav

// The fixed records the library keeps in the service's configuration files.
#pragma once

#include <string>
#include <vector>

namespace tav {

struct ServiceSettings {
  bool tls_verify = true;
  bool tls_verify_host = true;
  bool tls_verify_peer = true;
  std::string env_http_proxy;
};

struct RegistrationData {
  bool is_cloud = false;
  std::string server;  // empty: not registered
  std::string cluster_id;
  std::string tenant_id;
  std::vector<std::string> zmq_gateway_addresses;
  std::string zmq_gateway_public_key;
  std::string zmq_agent_public_key;
  std::string deployment_tag;
  std::string idp_address;
  std::string idp_name;
  std::string client_id;
  std::string client_secret;
  std::string agent_id;
};

using ProxyOverride = std::string;

ServiceSettings LoadServiceSettings();
RegistrationData LoadRegistration();
// Writes the registration file, then the OAuth file; a record that either file cannot take
// is refused before anything is written.
void SaveRegistration(const RegistrationData& registration);
ProxyOverride LoadProxyOverride();
void SaveProxyOverride(const ProxyOverride& proxy);

}  // namespace tav

#include "client/tav_client.h"

// Placeholder until the operations land.
void TavClient::NotifyReady(const std::string&, uint16_t) { throw NotImplementedException("NotifyReady"); }
void TavClient::GetServerLocation(char*, unsigned, unsigned*) { throw NotImplementedException("GetServerLocation"); }
void TavClient::GetServerId(char*, unsigned, unsigned*) { throw NotImplementedException("GetServerId"); }
tav_unit_env_t* TavClient::GetUnitEnv(const char*) { throw NotImplementedException("GetUnitEnv"); }
tav_http_proxy_t* TavClient::GetProxyConfig() { throw NotImplementedException("GetProxyConfig"); }
void TavClient::SetProxyConfig(const tav_http_proxy_t*) { throw NotImplementedException("SetProxyConfig"); }
tav_upstream_status_t TavClient::GetUpstreamStatus() { throw NotImplementedException("GetUpstreamStatus"); }

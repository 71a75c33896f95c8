// The requests of the registration endpoint, the forwarded authorisation values and the
// parsing of the service's registration replies.
#pragma once

#include <string>

#include "api/http_request.h"
#include "tav.h"

namespace tav {

// What the service reports about the agent's registration.
struct RegistrationInfo {
  bool cloud = false;
  std::string server;
  std::string tenant_id;
  std::string tenant_uuid;
  std::string cluster_id;  // empty when the reply has none
};

// The messaging gateway of the registration; both empty when the service has none.
struct ZmqGateway {
  std::string address;
  std::string public_key;
};

// PUT of the registration with the agent's token; forwarded is left out when empty, a NULL
// info sends "{}".
TavRequest BuildRegistrationRequest(const std::string& agent_token, const std::string& forwarded,
                                    const tav_register_info* info);
TavRequest BuildUnregisterRequest(const std::string& agent_token, const std::string& forwarded, bool force);

// The registration body: compact JSON, members in byte order.
std::string RegistrationBody(const tav_register_info* info);

// Values of "X-Forward-Authorization". A NULL TOTP code or user id counts as empty.
std::string ForwardedUserCredentials(const std::string& user, const std::string& password, const char* totp_code);
// Throws code 6 when the token holds a line break, which would add lines to the request.
std::string ForwardedBearer(const std::string& token);
std::string ForwardedRefreshToken(const std::string& client_id, const std::string& refresh_token,
                                  const std::string& server_url, const char* user_id);

// Code 4 for a reply that is no object or lacks "cloud", "server" or "tenantId"; a
// "tenantUUID" that is missing or no string fails the JSON library's typed read (code 7).
RegistrationInfo ParseRegistration(const std::string& body);
// "null" and an empty body mean no gateway; code 4 for a reply that is no object.
ZmqGateway ParseZmqGateway(const std::string& body);

}  // namespace tav

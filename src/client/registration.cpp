#include <utility>

#include "api/call_guard.h"
#include "client/registration_request.h"
#include "client/tav_client.h"

namespace tav {

namespace {

const char kRegistrationPath[] = "/api/agent/v1/registration";
const char kZmqPath[] = "/api/agent/v1/registration/zmq";

// Sends the registration with the forwarded authorisation and parses the reply.
RegistrationInfo SendRegistration(TavClient& client, const std::string& forwarded, const tav_register_info* info) {
  std::string body =
      client.PerformRebuilt([&] { return BuildRegistrationRequest(client.TokenToSend(), forwarded, info); });
  return ParseRegistration(body);
}

void SendUnregister(TavClient& client, const std::string& forwarded, bool force) {
  client.PerformRebuilt([&] { return BuildUnregisterRequest(client.TokenToSend(), forwarded, force); });
}

}  // namespace

void TavClient::RegisterUserCredentials(const char* user, const char* password, const char* totp_code,
                                        const tav_register_info* info) {
  // A failure leaves by exception and skips the refresh below. If the refresh itself throws, the
  // registration has already been made.
  SendRegistration(*this, ForwardedUserCredentials(user, password, totp_code), info);
  // The service grants the registered agent more rights; a new token carries them.
  RefreshToken();
}

void TavClient::RegisterToken(const char* token, const tav_register_info* info) {
  SendRegistration(*this, ForwardedBearer(token), info);
}

void TavClient::RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                                     const char* server_url, const tav_register_info* info) {
  // The helper takes its arguments in another order than this method. All four are C strings, so a
  // mix-up would compile.
  SendRegistration(*this, ForwardedRefreshToken(client_id, refresh_token, server_url, user_id), info);
}

// Passes no forwarded credentials and a null info, leaving the access token as the only
// authorisation handed over.
void TavClient::RefreshRegistration() { SendRegistration(*this, "", nullptr); }

Registration TavClient::GetRegistration(RegistrationParts parts) {
  Registration registration;
  if ((parts & kRegistrationRecord) != 0) {
    RegistrationInfo info = ParseRegistration(GetWithToken(kRegistrationPath));
    registration.registered = !info.server.empty();
    registration.cloud = info.cloud;
    registration.server = std::move(info.server);
    registration.cluster_id = std::move(info.cluster_id);
    registration.tenant_id = std::move(info.tenant_id);
    registration.tenant_uuid = std::move(info.tenant_uuid);
    // An agent that is not registered has no gateway to ask for.
    if (!registration.registered) return registration;
  }
  if ((parts & kZmqGateway) != 0) {
    ZmqGateway gateway = ParseZmqGateway(GetWithToken(kZmqPath));
    registration.zmq_gateway_address = std::move(gateway.address);
    registration.zmq_gateway_public_key = std::move(gateway.public_key);
  }
  return registration;
}

void TavClient::UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool force) {
  SendUnregister(*this, ForwardedUserCredentials(user, password, totp_code), force);
}

void TavClient::UnregisterToken(const char* token, bool force) { SendUnregister(*this, ForwardedBearer(token), force); }

void TavClient::Unregister(bool force) { SendUnregister(*this, "", force); }

}  // namespace tav

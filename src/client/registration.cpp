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
  SendRegistration(*this, ForwardedUserCredentials(user, password, totp_code), info);
  // The service grants the registered agent more rights; a new token carries them.
  RefreshToken();
}

void TavClient::RegisterToken(const char* token, const tav_register_info* info) {
  SendRegistration(*this, ForwardedBearer(token), info);
}

void TavClient::RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                                     const char* server_url, const tav_register_info* info) {
  SendRegistration(*this, ForwardedRefreshToken(client_id, refresh_token, server_url, user_id), info);
}

void TavClient::RefreshRegistration() { SendRegistration(*this, "", nullptr); }

bool TavClient::IsRegistered() { return !ParseRegistration(GetWithToken(kRegistrationPath)).server.empty(); }

bool TavClient::RegistrationIsCloud() { return ParseRegistration(GetWithToken(kRegistrationPath)).cloud; }

void TavClient::RegistrationGetServerAddress(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseRegistration(GetWithToken(kRegistrationPath)).server, buffer, size, required);
}

void TavClient::RegistrationGetClusterId(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseRegistration(GetWithToken(kRegistrationPath)).cluster_id, buffer, size, required);
}

void TavClient::RegistrationGetTenantId(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseRegistration(GetWithToken(kRegistrationPath)).tenant_id, buffer, size, required);
}

void TavClient::RegistrationGetTenantUUID(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseRegistration(GetWithToken(kRegistrationPath)).tenant_uuid, buffer, size, required);
}

void TavClient::RegistrationGetZmqGatewayAddress(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseZmqGateway(GetWithToken(kZmqPath)).address, buffer, size, required);
}

void TavClient::RegistrationGetZmqGatewayPublicKey(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ParseZmqGateway(GetWithToken(kZmqPath)).public_key, buffer, size, required);
}

void TavClient::UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool force) {
  SendUnregister(*this, ForwardedUserCredentials(user, password, totp_code), force);
}

void TavClient::UnregisterToken(const char* token, bool force) { SendUnregister(*this, ForwardedBearer(token), force); }

void TavClient::Unregister(bool force) { SendUnregister(*this, "", force); }

}  // namespace tav

#include "client/tav_client.h"

// Placeholder until the operations land.
void TavClient::RegisterUserCredentials(const char*, const char*, const char*, const tav_register_info*) { throw NotImplementedException("RegisterUserCredentials"); }
void TavClient::RegisterToken(const char*, const tav_register_info*) { throw NotImplementedException("RegisterToken"); }
void TavClient::RegisterRefreshToken(const char*, const char*, const char*, const char*, const tav_register_info*) { throw NotImplementedException("RegisterRefreshToken"); }
void TavClient::RefreshRegistration() { throw NotImplementedException("RefreshRegistration"); }
bool TavClient::IsRegistered() { throw NotImplementedException("IsRegistered"); }
bool TavClient::RegistrationIsCloud() { throw NotImplementedException("RegistrationIsCloud"); }
void TavClient::RegistrationGetServerAddress(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetServerAddress"); }
void TavClient::RegistrationGetClusterId(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetClusterId"); }
void TavClient::RegistrationGetTenantId(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetTenantId"); }
void TavClient::RegistrationGetTenantUUID(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetTenantUUID"); }
void TavClient::RegistrationGetZmqGatewayAddress(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetZmqGatewayAddress"); }
void TavClient::RegistrationGetZmqGatewayPublicKey(char*, unsigned, unsigned*) { throw NotImplementedException("RegistrationGetZmqGatewayPublicKey"); }
void TavClient::UnregisterUserCredentials(const char*, const char*, const char*, bool) { throw NotImplementedException("UnregisterUserCredentials"); }
void TavClient::UnregisterToken(const char*, bool) { throw NotImplementedException("UnregisterToken"); }
void TavClient::Unregister(bool) { throw NotImplementedException("Unregister"); }

// The exported client operations: the exports check their arguments, the wrappers reach
// the client the handle holds.
#include "api/call_guard.h"
#include "api/client_handle.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace tav {

namespace {

bool IsSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A management server's address is "http://" or "https://" and a host, with a port and a
// path if need be, or the host alone, which both clients take as https. Checked before
// anything is sent or stored. The address is not quoted back: it may hold a password.
// It runs outside the call guard: a valid address allocates nothing, and a failed
// allocation for the message becomes code 2.
// NULL for a valid address; else the message of code 6, or "" with @p scheme_text set for
// a scheme that is refused with code 13.
const char* ServerAddressFault(std::string_view address, std::string* scheme_text) {
  std::string_view rest = address;
  // A "://" after the host (in a query) is no scheme.
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos && scheme_end < address.find_first_of("/?#")) {
    const std::string_view scheme = address.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") {
      const bool plain = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), IsSchemeCharacter);
      *scheme_text = plain ? "the scheme '" + std::string(scheme) + "'" : "no valid scheme";
      return "";
    }
    rest = address.substr(scheme_end + 3);
  }
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return "server address holds a blank or a control character";
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host[0] == ':') {
    return "server address names no host; give https://HOST[:PORT] or http://HOST[:PORT]";
  }
  return nullptr;
}

tav_error_t* CheckServerAddress(std::string_view address) {
  try {
    std::string scheme;
    const char* fault = ServerAddressFault(address, &scheme);
    if (fault == nullptr) return nullptr;
    if (!scheme.empty()) {
      return MakeError(TAV_ERROR_UNSUPPORTED_PROTOCOL,
                       "server address has " + scheme + "; only http and https are spoken");
    }
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, fault);
  } catch (const std::bad_alloc&) {
    return MakeError(TAV_ERROR_NO_MEMORY);
  }
}

// Templates, so that nothing is allocated outside the guard.
// Changes of kept tokens reach the token callback once the operation has left every lock.
template <typename Operation>
tav_error_t* RunOnClient(const tav_client_t* handle, Operation&& operation) {
  if (!handle->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
  tav_error_t* error = RunGuarded([&] { operation(*handle->client); });
  handle->client->DeliverTokenChanges();
  return error;
}

template <typename Operation>
tav_error_t* RunOnClientOfUnit(const tav_client_t* handle, Operation&& operation) {
  if (!handle->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
  if (Settings().unit_name.empty()) return MakeError(TAV_ERROR_INVALID_ARGUMENT, "unit name is not set");
  tav_error_t* error = RunGuarded([&] { operation(*handle->client); });
  handle->client->DeliverTokenChanges();
  return error;
}

// Relies on its export having rejected a null handle, because RunOnClient dereferences the handle
// at once.
tav_error_t* ClientReconnect(const tav_client_t* handle) {
  return RunOnClient(handle, [](Client& client) { client.Reconnect(); });
}

// The client's method takes the buffer before the scope, the reverse of this signature. Swapping
// the two doesn't compile, because scope is const and buffer isn't.
tav_error_t* ClientGetAuthToken(const tav_client_t* handle, const char* scope, char* buffer, unsigned size,
                                unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetAuthToken(buffer, scope, size, required); });
}

tav_error_t* ClientGetGLobalAuthToken(const tav_client_t* handle, const char* scope, char* buffer, unsigned size,
                                      unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetGlobalAuthToken(buffer, scope, size, required); });
}

tav_error_t* GetClientOAuth2Id(const tav_client_t* handle, char* buffer, unsigned size, unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetOAuth2ClientId(buffer, size, required); });
}

tav_error_t* GetClientOAuth2Secret(const tav_client_t* handle, char* buffer, unsigned size, unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetOAuth2ClientSecret(buffer, size, required); });
}

tav_error_t* ClientVerifyAuthToken(const tav_client_t* handle, const char* token, unsigned length,
                                   tav_scope_callback_t callback, void* user_data) {
  return RunOnClient(handle, [&](Client& client) { client.VerifyAuthToken(token, length, callback, user_data); });
}

// A client that doesn't override SetKeyCache runs the base version, which throws; the guard turns
// that into an error record, so the caller sees a failure rather than a silent no-op.
tav_error_t* ClientSetKeyCache(const tav_client_t* handle, unsigned max_age_ms) {
  return RunOnClient(handle, [&](Client& client) { client.SetKeyCache(max_age_ms); });
}

tav_error_t* ClientSetKeyCacheGrace(const tav_client_t* handle, unsigned grace_ms) {
  return RunOnClient(handle, [&](Client& client) { client.SetKeyCacheGrace(grace_ms); });
}

tav_error_t* ClientSetTokenCache(const tav_client_t* handle, unsigned refresh_before_ms) {
  return RunOnClient(handle, [&](Client& client) { client.SetTokenCache(refresh_before_ms); });
}

tav_error_t* ClientSetTokenCallback(const tav_client_t* handle, tav_token_callback_t callback, void* user_data) {
  return RunOnClient(handle, [&](Client& client) { client.SetTokenCallback(callback, user_data); });
}

tav_error_t* ClientPing(const tav_client_t* handle) {
  return RunOnClient(handle, [](Client& client) { client.Ping(); });
}

// NotifyReady takes a std::string, so host is converted inside the guarded lambda and an
// allocation failure there becomes a record. A null host would be undefined behaviour in that
// conversion, which is why the export has to refuse it first.
tav_error_t* ClientNotifyReady(const tav_client_t* handle, const char* host, unsigned short port) {
  return RunOnClientOfUnit(handle, [&](Client& client) { client.NotifyReady(host, port); });
}

tav_error_t* ClientGetServerLocation(const tav_client_t* handle, char* buffer, unsigned size, unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetServerLocation(buffer, size, required); });
}

tav_error_t* ClientGetServerId(const tav_client_t* handle, char* buffer, unsigned size, unsigned* required) {
  return RunOnClient(handle, [&](Client& client) { client.GetServerId(buffer, size, required); });
}

tav_error_t* ClientRegisterUserCredentials(const tav_client_t* handle, const char* user_name, const char* password,
                                           const char* one_time_code, const tav_register_info* info) {
  return RunOnClient(handle,
                     [&](Client& client) { client.RegisterUserCredentials(user_name, password, one_time_code, info); });
}

tav_error_t* ClientRegisterToken(const tav_client_t* handle, const char* token, const tav_register_info* info) {
  return RunOnClient(handle, [&](Client& client) { client.RegisterToken(token, info); });
}

// Four neighbouring parameters share the type const char*, so the compiler can't catch a swap;
// their order must match Client::RegisterRefreshToken.
tav_error_t* ClientRegisterRefreshToken(const tav_client_t* handle, const char* refresh_token, const char* client_id,
                                        const char* user_id, const char* server_url, const tav_register_info* info) {
  return RunOnClient(handle, [&](Client& client) {
    client.RegisterRefreshToken(refresh_token, client_id, user_id, server_url, info);
  });
}

tav_error_t* ClientRefreshRegistration(const tav_client_t* handle) {
  return RunOnClient(handle, [](Client& client) { client.RefreshRegistration(); });
}

tav_error_t* ClientIsRegistered(const tav_client_t* handle, unsigned char* registered) {
  return RunOnClient(handle,
                     [&](Client& client) { *registered = client.GetRegistration(kRegistrationRecord).registered; });
}

tav_error_t* ClientRegistrationGetServerType(const tav_client_t* handle, tav_server_type* type) {
  return RunOnClient(handle, [&](Client& client) {
    *type = client.GetRegistration(kRegistrationRecord).cloud ? TAV_SERVER_TYPE_CLOUD : TAV_SERVER_TYPE_ON_PREMISES;
  });
}

using RegistrationField = std::string Registration::*;

// One field of the registration, by the string-out convention, with the exports' argument
// checks; only the part that holds it is asked for.
tav_error_t* ClientRegistrationGet(const tav_client_t* handle, RegistrationParts part, RegistrationField field,
                                   char* buffer, unsigned size, unsigned* required) {
  TAV_REQUIRE(handle);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return RunOnClient(
      handle, [&](Client& client) { CopyStringOut(client.GetRegistration(part).*field, buffer, size, required); });
}

tav_error_t* ClientGetRegistration(const tav_client_t* handle, tav_registration_t** registration) {
  return RunOnClient(handle, [&](Client& client) {
    *registration = NewRegistrationRecord(client.GetRegistration(kWholeRegistration));
  });
}

tav_error_t* ClientUnregisterUserCredentials(const tav_client_t* handle, const char* user_name, const char* password,
                                             const char* one_time_code, bool force) {
  return RunOnClient(
      handle, [&](Client& client) { client.UnregisterUserCredentials(user_name, password, one_time_code, force); });
}

tav_error_t* ClientUnregisterToken(const tav_client_t* handle, const char* token, bool force) {
  return RunOnClient(handle, [&](Client& client) { client.UnregisterToken(token, force); });
}

tav_error_t* ClientUnregister(const tav_client_t* handle, bool force) {
  return RunOnClient(handle, [&](Client& client) { client.Unregister(force); });
}

// This sets the client's own policy, which SelectRetryPolicy consults after the request's and
// before the global ones. For example, a request budget of 0 and a client budget of 500 ms select
// the client's.
tav_error_t* ClientSetRetryPolicy(const tav_client_t* handle, unsigned time_budget_ms, tav_retry_callback_t callback,
                                  void* user_data) {
  return RunOnClient(handle, [&](Client& client) { client.SetRetryPolicy(time_budget_ms, callback, user_data); });
}

tav_error_t* ClientHttpRoundtrip(const tav_client_t* handle, const tav_http_request_t* request,
                                 tav_http_response_t** response, unsigned char report_errors) {
  // Input that cannot succeed is refused before anything is sent, the token too, and is
  // never retried.
  if (tav_error_t* fault = CheckRequestPath(request->path)) return fault;
  AbortEnd aborted = AbortEnd::kNone;
  tav_error_t* error = RunOnClient(handle, [&](Client& client) {
    tav_http_response_t* reply = nullptr;
    aborted = client.HttpRoundtrip(request, &reply, report_errors);
    if (aborted == AbortEnd::kNone) *response = reply;
  });
  // An abort comes back as a value, not unwound: its record is the one its exception gives.
  if (error == nullptr && aborted != AbortEnd::kNone) return RecordAbort(aborted);
  return error;
}

// No lock is taken on the way to the client, so the call doesn't wait here for operations already
// running on other threads.
tav_error_t* ClientAbortAll(const tav_client_t* handle) {
  return RunOnClient(handle, [](Client& client) { client.AbortAll(); });
}

// The name passed on is the setting that RunOnClientOfUnit found non-empty; its c_str pointer
// stays valid only while that setting isn't changed. *env is assigned after the client returns, so
// a throw leaves it alone.
tav_error_t* ClientGetUnitEnv(const tav_client_t* handle, tav_unit_env_t** env) {
  return RunOnClientOfUnit(handle, [&](Client& client) { *env = client.GetUnitEnv(Settings().unit_name.c_str()); });
}

// The status comes back by value and is assigned after the client returns, so a call that throws
// leaves the caller's struct unchanged.
tav_error_t* ClientGetUpstreamStatus(const tav_client_t* handle, tav_upstream_status_t* status) {
  return RunOnClient(handle, [&](Client& client) { *status = client.GetUpstreamStatus(); });
}

}  // namespace

}  // namespace tav

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

// Calls IsServerless outside RunGuarded, so an override must not throw: the exception would leave
// through a C function.
tav_error_t* tav_client_is_serverless(const tav_client_t* client, unsigned char* serverless) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(serverless);
  if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
  *serverless = client->client->IsServerless() ? 1 : 0;
  return nullptr;
}

// Null and empty handles give different codes: a null pointer stops at TAV_REQUIRE, while a handle
// without a client passes it and gets the invalid-argument record from RunOnClient.
tav_error_t* tav_client_reconnect(const tav_client_t* client) {
  TAV_REQUIRE(client);
  return ClientReconnect(client);
}

// scope isn't checked, so null goes on to the client as it came. buffer must be non-null even when
// the caller only wants the size, but a real buffer with a size of 0 gets past these checks.
tav_error_t* tav_client_get_auth_token(const tav_client_t* client, const char* scope, char* buffer, unsigned int size,
                                       unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return ClientGetAuthToken(client, scope, buffer, size, required);
}

tav_error_t* tav_client_get_global_auth_token(const tav_client_t* client, const char* scope, char* buffer,
                                              unsigned int size, unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return ClientGetGLobalAuthToken(client, scope, buffer, size, required);
}

tav_error_t* tav_client_get_oauth2_client_id(const tav_client_t* client, char* buffer, unsigned int size,
                                             unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return GetClientOAuth2Id(client, buffer, size, required);
}

tav_error_t* tav_client_get_oauth2_client_secret(const tav_client_t* client, char* buffer, unsigned int size,
                                                 unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return GetClientOAuth2Secret(client, buffer, size, required);
}

// token has to be non-null whatever the length, even 0, while callback and user_data are handed on
// without a test.
tav_error_t* tav_client_verify_auth_token(const tav_client_t* client, const char* token, unsigned int token_length,
                                          tav_scope_callback_t callback, void* user_data) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(token);
  return ClientVerifyAuthToken(client, token, token_length, callback, user_data);
}

tav_error_t* tav_client_set_key_cache(const tav_client_t* client, unsigned int max_age_ms) {
  TAV_REQUIRE(client);
  return ClientSetKeyCache(client, max_age_ms);
}

tav_error_t* tav_client_set_key_cache_grace(const tav_client_t* client, unsigned int grace_ms) {
  TAV_REQUIRE(client);
  return ClientSetKeyCacheGrace(client, grace_ms);
}

tav_error_t* tav_client_set_token_cache(const tav_client_t* client, unsigned int refresh_before_ms) {
  TAV_REQUIRE(client);
  return ClientSetTokenCache(client, refresh_before_ms);
}

tav_error_t* tav_client_set_token_callback(const tav_client_t* client, tav_token_callback_t callback, void* user_data) {
  TAV_REQUIRE(client);
  return ClientSetTokenCallback(client, callback, user_data);
}

tav_error_t* tav_client_ping(const tav_client_t* client) {
  TAV_REQUIRE(client);
  return ClientPing(client);
}

tav_error_t* tav_client_notify_unit_ready(const tav_client_t* client, const char* host, unsigned short port) {
  TAV_REQUIRE(client);
  // A port of 0 is refused before the host is looked at, so port 0 with a null host reports the
  // port.
  if (port == 0) return MakeError(TAV_ERROR_INVALID_ARGUMENT, "port can't be 0");
  // The null test has to come first, because *host reads through the pointer. Only a zero-length
  // host counts as empty here: a single space passes.
  if (host == nullptr || *host == '\0') return MakeError(TAV_ERROR_INVALID_ARGUMENT, "host can't be empty");
  return ClientNotifyReady(client, host, port);
}

// Has no check of its own: a null handle and port 0 are caught by the function it calls, and the
// fixed host passes the test there.
tav_error_t* tav_client_notify_ready(const tav_client_t* client, unsigned short port) {
  return tav_client_notify_unit_ready(client, "localhost", port);
}

tav_error_t* tav_client_get_server_location(const tav_client_t* client, char* buffer, unsigned int size,
                                            unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return ClientGetServerLocation(client, buffer, size, required);
}

tav_error_t* tav_client_get_server_id(const tav_client_t* client, char* buffer, unsigned int size,
                                      unsigned int* required) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return ClientGetServerId(client, buffer, size, required);
}

tav_error_t* tav_client_register_basic(const tav_client_t* client, const char* user_name, const char* password,
                                       const tav_register_info* info) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(user_name);
  TAV_REQUIRE(password);
  TAV_REQUIRE(info);
  TAV_REQUIRE(info->server);
  if (tav_error_t* refused = CheckServerAddress(info->server)) return refused;
  return ClientRegisterUserCredentials(client, user_name, password, "", info);
}

tav_error_t* tav_client_register_totp(const tav_client_t* client, const char* user_name, const char* password,
                                      const char* one_time_code, const tav_register_info* info) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(user_name);
  TAV_REQUIRE(password);
  TAV_REQUIRE(one_time_code);
  TAV_REQUIRE(info);
  TAV_REQUIRE(info->server);
  if (tav_error_t* refused = CheckServerAddress(info->server)) return refused;
  return ClientRegisterUserCredentials(client, user_name, password, one_time_code, info);
}

tav_error_t* tav_client_register_token(const tav_client_t* client, const char* token, const tav_register_info* info) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(token);
  TAV_REQUIRE(info);
  TAV_REQUIRE(info->server);
  if (tav_error_t* refused = CheckServerAddress(info->server)) return refused;
  return ClientRegisterToken(client, token, info);
}

tav_error_t* tav_client_register_refresh_token(const tav_client_t* client, const char* refresh_token,
                                               const char* client_id, const char* user_id, const char* server_url,
                                               const tav_register_info* info) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(refresh_token);
  TAV_REQUIRE(client_id);
  TAV_REQUIRE(server_url);
  TAV_REQUIRE(info);
  TAV_REQUIRE(info->server);
  if (tav_error_t* refused = CheckServerAddress(info->server)) return refused;
  return ClientRegisterRefreshToken(client, refresh_token, client_id, user_id, server_url, info);
}

tav_error_t* tav_client_refresh_registration(const tav_client_t* client) {
  TAV_REQUIRE(client);
  return ClientRefreshRegistration(client);
}

// A negative answer is still a success: the function returns null and stores 0, so callers must
// check both the record and the byte.
tav_error_t* tav_client_get_is_registered(const tav_client_t* client, unsigned char* registered) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(registered);
  return ClientIsRegistered(client, registered);
}

tav_error_t* tav_client_registration_get_server_type(const tav_client_t* client, tav_server_type* type) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(type);
  return ClientRegistrationGetServerType(client, type);
}

tav_error_t* tav_client_registration_get_server_address(const tav_client_t* client, char* buffer, unsigned int size,
                                                        unsigned int* required) {
  return ClientRegistrationGet(client, kRegistrationRecord, &Registration::server, buffer, size, required);
}

tav_error_t* tav_client_registration_get_cluster_id(const tav_client_t* client, char* buffer, unsigned int size,
                                                    unsigned int* required) {
  return ClientRegistrationGet(client, kRegistrationRecord, &Registration::cluster_id, buffer, size, required);
}

tav_error_t* tav_client_registration_get_tenant_id(const tav_client_t* client, char* buffer, unsigned int size,
                                                   unsigned int* required) {
  return ClientRegistrationGet(client, kRegistrationRecord, &Registration::tenant_id, buffer, size, required);
}

tav_error_t* tav_client_registration_get_tenant_uuid(const tav_client_t* client, char* buffer, unsigned int size,
                                                     unsigned int* required) {
  return ClientRegistrationGet(client, kRegistrationRecord, &Registration::tenant_uuid, buffer, size, required);
}

tav_error_t* tav_client_registration_get_zmq_gateway_address(const tav_client_t* client, char* buffer,
                                                             unsigned int size, unsigned int* required) {
  return ClientRegistrationGet(client, kZmqGateway, &Registration::zmq_gateway_address, buffer, size, required);
}

tav_error_t* tav_client_registration_get_zmq_gateway_public_key(const tav_client_t* client, char* buffer,
                                                                unsigned int size, unsigned int* required) {
  return ClientRegistrationGet(client, kZmqGateway, &Registration::zmq_gateway_public_key, buffer, size, required);
}

tav_error_t* tav_client_get_registration(const tav_client_t* client, tav_registration_t** registration) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(registration);
  return ClientGetRegistration(client, registration);
}

tav_error_t* tav_client_unregister_basic(const tav_client_t* client, const char* user_name, const char* password,
                                         unsigned char force) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(user_name);
  TAV_REQUIRE(password);
  // With no code parameter, null is sent in its place, whereas basic registration sends an empty
  // string. An implementation of the client meets both forms.
  return ClientUnregisterUserCredentials(client, user_name, password, nullptr, force != 0);
}

tav_error_t* tav_client_unregister_totp(const tav_client_t* client, const char* user_name, const char* password,
                                        const char* one_time_code, unsigned char force) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(user_name);
  TAV_REQUIRE(password);
  TAV_REQUIRE(one_time_code);
  return ClientUnregisterUserCredentials(client, user_name, password, one_time_code, force != 0);
}

tav_error_t* tav_client_unregister_token(const tav_client_t* client, const char* token, unsigned char force) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(token);
  // Comparing with 0 makes every nonzero byte count as force: 2 gives true just as 1 does.
  return ClientUnregisterToken(client, token, force != 0);
}

tav_error_t* tav_client_unregister(const tav_client_t* client, unsigned char force) {
  TAV_REQUIRE(client);
  return ClientUnregister(client, force != 0);
}

// Neither budget nor callback is checked. SelectRetryPolicy passes over a client policy whose
// budget is 0 and moves on to the global settings.
tav_error_t* tav_client_set_retry_policy(const tav_client_t* client, unsigned int time_budget_ms,
                                         tav_retry_callback_t callback, void* user_data) {
  TAV_REQUIRE(client);
  return ClientSetRetryPolicy(client, time_budget_ms, callback, user_data);
}

tav_error_t* tav_client_set_reconnection_policy(const tav_client_t* client, unsigned int time_budget_ms,
                                                tav_retry_callback_t callback, void* user_data) {
  TAV_REQUIRE(client);
  return ClientSetRetryPolicy(client, time_budget_ms, callback, user_data);
}

tav_error_t* tav_client_http_roundtrip(const tav_client_t* client, const tav_http_request_t* request,
                                       tav_http_response_t** response) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(request);
  TAV_REQUIRE(response);
  // The 0 is report_errors, the only difference from the _ex variant, which sends 1. The request
  // is tested for null alone, so judging its fields is left to the client.
  return ClientHttpRoundtrip(client, request, response, 0);
}

tav_error_t* tav_client_http_roundtrip_ex(const tav_client_t* client, const tav_http_request_t* request,
                                          tav_http_response_t** response) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(request);
  TAV_REQUIRE(response);
  return ClientHttpRoundtrip(client, request, response, 1);
}

tav_error_t* tav_client_abort_all(const tav_client_t* client) {
  TAV_REQUIRE(client);
  return ClientAbortAll(client);
}

// A record built by NewUnitEnv is released with tav_env_free, not with free, since its strings
// come from array-new. Without a unit name in the settings, the answer is an invalid-argument
// record and *env stays as it was.
tav_error_t* tav_client_get_env(const tav_client_t* client, tav_unit_env_t** env) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(env);
  return ClientGetUnitEnv(client, env);
}

// A null return says that the status was obtained, not what it is; that has to be read from
// *status.
tav_error_t* tav_client_get_upstream_status(const tav_client_t* client, tav_upstream_status_t* status) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(status);
  return ClientGetUpstreamStatus(client, status);
}

}  // extern "C"

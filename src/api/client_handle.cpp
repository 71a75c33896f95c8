/*
 * Creates client handles for the C API and connects them. The connect exports go through small
 * wrappers into Connect, which gets a handle from CreateTavClient and runs one connect method on
 * its client. That client is either the direct one or, once a connection was opened under the
 * reconnection policy, a TavClient on that connection. Failures travel as exceptions up to
 * RunGuarded, which the exports return from. A handle that was given out belongs to the caller
 * until tav_client_destroy.
 */
#include "api/client_handle.h"

#include <cstdlib>

#include "api/call_guard.h"
#include "api/log.h"
#include "client/tav_client.h"
#include "serverless/direct_client_factory.h"
#include "transport/connection.h"

namespace tav {

namespace {

// Unset, "0" and text without a leading number, such as "true", give false, since strtol then
// returns 0; "1" and "2x" give true.
bool ServerlessSelected() {
  const char* value = std::getenv("VEL_SERVERLESS");
  return value != nullptr && std::strtol(value, nullptr, 10) != 0;
}

// Creates a client, runs one connect method on it and hands the handle out only when
// both succeeded.
// The log text is built inside the guard: running out of memory there is code 2 as well.
template <typename LogText, typename ConnectMethod>
tav_error_t* Connect(LogText&& first_log_text, ConnectMethod&& connect, tav_client_t** out) {
  return RunGuarded([&] {
    Log(kLogInfo, first_log_text());
    // Owned here so that an exception from the connect method destroys the handle together with
    // its client and leaves *out unwritten.
    std::unique_ptr<tav_client_t> handle(CreateTavClient());
    connect(*handle->client);
    *out = handle.release();
    Log(kLogInfo, "connection succeeded");
  });
}

tav_error_t* ConnectSSO(tav_client_t** out) {
  return Connect([] { return std::string("trying to connect using Single Sign On authorization"); },
                 [](Client& client) { client.ConnectSSO(); }, out);
}

tav_error_t* ConnectBasic(const char* user_name, const char* password, tav_client_t** out) {
  // user_name must not be null, because a std::string is built from it; tav_connect_basic checks
  // that first. The password goes to the client only, not into this text.
  return Connect([&] { return "trying to connect using username '" + std::string(user_name) + "'"; },
                 [&](Client& client) { client.ConnectBasic(user_name, password); }, out);
}

tav_error_t* ConnectToken(const char* token, tav_client_t** out) {
  return Connect([] { return std::string("trying to connect using token"); },
                 [&](Client& client) { client.ConnectToken(token); }, out);
}

tav_error_t* ConnectOAuth2(const char* client_id, const char* client_secret, tav_client_t** out) {
  return Connect([] { return std::string("trying to connect using oauth2 client credentials grant"); },
                 [&](Client& client) { client.ConnectOAuth2(client_id, client_secret); }, out);
}

tav_error_t* ConnectKeyPair(const tav_keypair_t* keypair, tav_client_t** out) {
  return Connect([] { return std::string("trying to connect using rsa key pair"); },
                 [&](Client& client) { client.ConnectKeyPair(keypair); }, out);
}

}  // namespace

tav_client_t* CreateTavClient() {
  if (ServerlessSelected()) {
    // The handle has an owner while CreateDirectClient runs, so a throw there frees it. This path
    // opens no connection and enters no retry loop.
    auto handle = std::make_unique<tav_client_t>();
    handle->client = CreateDirectClient();
    return handle.release();
  }
  return CreateTavClient([] {
    // Read at every attempt, so that each try uses the settings of that moment.
    return CreateTavConnection(Settings().ipc_path, Settings().max_concurrent_requests);
  });
}

tav_client_t* CreateTavClient(const ConnectionFactory& factory) { return CreateTavClient(factory, SteadyRetryClock()); }

// The client's later retry loops run on `clock` too, so it must live at least as long as the
// handle.
tav_client_t* CreateTavClient(const ConnectionFactory& factory, RetryClock& clock) {
  std::shared_ptr<TavConnection> connection;
  // The client does not exist yet, so nothing can abort these waits.
  AbortRegistry registry(clock);
  // An exception that leaves the loop passes straight to the caller: no handle has been allocated
  // yet, so there is none to free.
  RetryLoop([&] { connection = factory(); }, &Settings().reconnection_policy, registry);
  auto handle = std::make_unique<tav_client_t>();
  handle->client = std::make_unique<TavClient>(std::move(connection), clock);
  return handle.release();
}

}  // namespace tav

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

tav_error_t* tav_connect_sso(tav_client_t** out) {
  TAV_REQUIRE(out);
  return ConnectSSO(out);
}

tav_error_t* tav_connect_basic(const char* user_name, const char* password, tav_client_t** out) {
  TAV_REQUIRE(user_name);
  TAV_REQUIRE(password);
  TAV_REQUIRE(out);
  return ConnectBasic(user_name, password, out);
}

tav_error_t* tav_connect_token(const char* token, tav_client_t** out) {
  TAV_REQUIRE(token);
  TAV_REQUIRE(out);
  return ConnectToken(token, out);
}

tav_error_t* tav_connect_oauth2_client_credentials(const char* client_id, const char* client_secret,
                                                   tav_client_t** out) {
  TAV_REQUIRE(client_id);
  TAV_REQUIRE(client_secret);
  TAV_REQUIRE(out);
  return ConnectOAuth2(client_id, client_secret, out);
}

tav_error_t* tav_connect_keypair(const tav_keypair_t* keypair, tav_client_t** out) {
  TAV_REQUIRE(out);
  return ConnectKeyPair(keypair, out);
}

tav_error_t* tav_client_destroy(tav_client_t* client) {
  TAV_REQUIRE(client);
  // The handle owns its client through a unique_ptr, so this destroys both.
  delete client;
  return nullptr;
}

}  // extern "C"

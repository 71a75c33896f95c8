// Which implementation a client handle holds.
#include "api/call_guard.h"
#include "api/client_handle.h"
#include "serverless/tav_client_direct.h"

extern "C" {

tav_error_t* tav_client_is_serverless(const tav_client_t* client, unsigned char* serverless) {
  TAV_REQUIRE(client);
  TAV_REQUIRE(serverless);
  // Without this check the cast of a null pointer would yield 0, and an empty handle would pass
  // for a service-backed one.
  if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
  *serverless = dynamic_cast<const TavClientDirect*>(client->client.get()) != nullptr ? 1 : 0;
  return nullptr;
}

}  // extern "C"

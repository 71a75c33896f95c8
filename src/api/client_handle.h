// The opaque client handle and the factory that picks the client implementation.
#pragma once

#include <functional>
#include <memory>

#include "api/client.h"

namespace tav {

class RetryClock;
class TavConnection;
using ConnectionFactory = std::function<std::shared_ptr<TavConnection>()>;

}  // namespace tav

struct tav_client {
  std::unique_ptr<tav::Client> client;
};

namespace tav {

// Serverless client when VEL_SERVERLESS parses to non-zero, else a service-backed one.
tav_client_t* CreateTavClient();
// Service-backed client over a connection made by the factory, retried under the global
// reconnection policy.
tav_client_t* CreateTavClient(const ConnectionFactory& factory);
// The same, with the factory's retries and every later retry loop of the client on `clock`.
tav_client_t* CreateTavClient(const ConnectionFactory& factory, RetryClock& clock);

}  // namespace tav

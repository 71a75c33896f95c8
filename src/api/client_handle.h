// The opaque client handle and the factory that picks the client implementation.
#pragma once

#include <functional>
#include <memory>

#include "api/client.h"

class RetryClock;
class TavConnection;
using ConnectionFactory = std::function<std::shared_ptr<TavConnection>()>;

struct tav_client {
  std::unique_ptr<Client> client;
};

// Serverless client when VEL_SERVERLESS parses to non-zero, else a service-backed one.
tav_client_t* CreateTavClient();
// Service-backed client over a connection made by the factory, retried under the global
// reconnection policy.
tav_client_t* CreateTavClient(const ConnectionFactory& factory);
// The same, with the factory's retries and every later retry loop of the client on `clock`.
tav_client_t* CreateTavClient(const ConnectionFactory& factory, RetryClock& clock);

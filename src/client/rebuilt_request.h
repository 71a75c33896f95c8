// Runs a request that is built afresh for every attempt, so that each attempt, also the one
// after a token refresh, carries the access token current at that moment.
#pragma once

#include <functional>
#include <string>

#include "client/tav_client.h"

// Under the client's default policy; returns the body of the 2xx reply.
std::string PerformRebuilt(TavClient& client, const std::function<TavRequest()>& build);

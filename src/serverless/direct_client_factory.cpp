/*
 * Hands the caller a new TavClientDirect as an owned Client.
 */
#include "serverless/direct_client_factory.h"

#include "serverless/tav_client_direct.h"

namespace tav {

std::unique_ptr<Client> CreateDirectClient() { return std::make_unique<TavClientDirect>(); }

}  // namespace tav

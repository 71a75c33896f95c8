#include "serverless/direct_client_factory.h"

#include "api/error.h"

// Placeholder until the serverless client lands.
std::unique_ptr<Client> CreateDirectClient() { throw NotImplementedException("TavClientDirect"); }

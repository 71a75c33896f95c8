// Builds the serverless client.
#pragma once

#include <memory>

#include "api/client.h"

namespace tav {

std::unique_ptr<Client> CreateDirectClient();

}  // namespace tav

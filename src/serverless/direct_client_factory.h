// Builds the serverless client.
#pragma once

#include <memory>

#include "api/client.h"

std::unique_ptr<Client> CreateDirectClient();

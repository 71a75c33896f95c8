// The id under which a serverless agent registers itself.
#pragma once

#include <string>

namespace tav {

// A fresh random version-4 UUID in lower-case 8-4-4-4-12 form. The bits come from the
// operating system's random source, so the host program's rand() sequence stays its own.
std::string GenerateAgentId();

}  // namespace tav

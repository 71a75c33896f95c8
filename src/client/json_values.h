// JSON values of the service's replies and of the bodies the client writes.
#pragma once

#include <string>

#include "api/json.h"

namespace tav {

// The member's text; "" when it is missing or no string.
std::string StringOrEmpty(const picojson::value& object, const std::string& name);

// A string value from a C string that may be NULL, which counts as "".
picojson::value TextValue(const char* text);

}  // namespace tav

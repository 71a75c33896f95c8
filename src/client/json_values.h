// JSON values of the service's replies and of the bodies the client writes.
#pragma once

#include <string>

#include "api/json.h"

namespace tav {

// The reply as a JSON object. When it is none: logs what + " '" + the quoted body + "': " +
// the parser's text at error level and throws code 4.
picojson::value ParseReplyObject(const std::string& body, const std::string& what);

// The member's text; "" when it is missing or no string.
std::string StringOrEmpty(const picojson::value& object, const std::string& name);

// A string value from a C string that may be NULL, which counts as "".
picojson::value TextValue(const char* text);

}  // namespace tav

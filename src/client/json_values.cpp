/*
 * Turns missing text into an empty string, both when reading a reply and when writing a body.
 */
#include "client/json_values.h"

namespace tav {

std::string StringOrEmpty(const picojson::value& object, const std::string& name) {
  const std::string* value = StringMember(object, name);
  return value == nullptr ? std::string() : *value;
}

picojson::value TextValue(const char* text) { return picojson::value(std::string(text == nullptr ? "" : text)); }

}  // namespace tav

#include "client/json_values.h"

#include "api/error.h"
#include "api/log.h"
#include "api/secret_text.h"

namespace tav {

picojson::value ParseReplyObject(const std::string& body, const std::string& what) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) {
    Log(kLogError, what + " '" + QuoteReplyBody(body) + "': " + error);
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  return root;
}

std::string StringOrEmpty(const picojson::value& object, const std::string& name) {
  const std::string* value = StringMember(object, name);
  return value == nullptr ? std::string() : *value;
}

picojson::value TextValue(const char* text) { return picojson::value(std::string(text == nullptr ? "" : text)); }

}  // namespace tav

#include "client/jwks.h"

#include "api/error.h"
#include "api/log.h"
#include "api/secret_text.h"
#include "client/json_values.h"

namespace {

const picojson::value& SelectKey(const picojson::array& keys, const std::string& kid) {
  if (kid.empty()) return keys.front();
  for (const picojson::value& key : keys) {
    // The typed read fails for a key that is no object.
    const picojson::object& members = key.get<picojson::object>();
    auto key_kid = members.find("kid");
    if (key_kid != members.end() && key_kid->second.is<std::string>() && key_kid->second.get<std::string>() == kid)
      return key;
  }
  Log(kLogError, "Key for token with kid " + kid + " not found in keys");
  throw TavErrorException(TAV_ERROR_TOKEN_VERIFICATION, "");
}

}  // namespace

Jwk ParseJwks(const std::string& body, const std::string& kid) {
  picojson::value root = ParseReplyObject(body, "can't parse json");
  const picojson::value& keys = root.get("keys");
  if (!keys.is<picojson::array>()) {
    Log(kLogError, "can't parse keys part in json '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  if (keys.get<picojson::array>().empty()) {
    Log(kLogError, "There are no any key in response: " + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  const picojson::value& key = SelectKey(keys.get<picojson::array>(), kid);
  const std::string* kty = StringMember(key, "kty");
  const std::string* n = StringMember(key, "n");
  const std::string* e = StringMember(key, "e");
  if (kty == nullptr || n == nullptr || e == nullptr) {
    Log(kLogError, "can't parse keys json '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  const std::string* alg = StringMember(key, "alg");
  return Jwk{*kty, *n, *e, alg == nullptr ? "RS256" : *alg};
}

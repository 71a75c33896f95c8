/*
 * Turns a key-set reply into entries and picks one of them by kid. ParseKeySet rejects a reply
 * that is unusable as a whole, whereas ReadKey records the fault of a single element in its entry.
 * ChooseJwk raises that fault later, when SelectKey picks an incomplete key or its search meets an
 * element that is no object.
 */
#include "client/jwks.h"

#include <stdexcept>

#include "api/error.h"
#include "api/log.h"
#include "api/secret_text.h"
#include "client/json_values.h"

namespace tav {

namespace {

JwkEntry ReadKey(const picojson::value& key) {
  JwkEntry entry;
  if (!key.is<picojson::object>()) {
    // Keep the reader's own text, so that a lookup fails as it would on the element itself.
    try {
      key.get<picojson::object>();
    } catch (const std::runtime_error& e) {
      entry.not_object = e.what();
    }
    // An empty text would mark the element as an object, so a fixed one is used when the reader
    // supplied none.
    if (entry.not_object.empty()) entry.not_object = "is<object>()";
    return entry;
  }
  if (const std::string* kid = StringMember(key, "kid")) {
    entry.has_kid = true;
    entry.kid = *kid;
  }
  // A key must name its "kty", though its value is not looked at: RS256 takes n and e.
  const std::string* kty = StringMember(key, "kty");
  const std::string* n = StringMember(key, "n");
  const std::string* e = StringMember(key, "e");
  // The kid is already stored, so choosing this key reports it as malformed rather than as not
  // found.
  if (kty == nullptr || n == nullptr || e == nullptr) return entry;
  const std::string* alg = StringMember(key, "alg");
  entry.complete = true;
  entry.jwk = Jwk{*n, *e, alg == nullptr ? "RS256" : *alg};
  return entry;
}

}  // namespace

std::vector<JwkEntry> ParseKeySet(const std::string& body) {
  picojson::value root = ParseReplyObject(body, "can't parse json");
  const picojson::value& keys = root.get("keys");
  if (!keys.is<picojson::array>()) {
    Log(kLogError, "can't parse keys part in json '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  const picojson::array& elements = keys.get<picojson::array>();
  // SelectKey calls front() for an empty kid, which needs at least one entry.
  if (elements.empty()) {
    Log(kLogError, "There are no any key in response: " + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  std::vector<JwkEntry> entries;
  entries.reserve(elements.size());
  for (const picojson::value& key : elements) entries.push_back(ReadKey(key));
  return entries;
}

bool CarriesKid(const JwkTag& key, const std::string& kid) {
  // The search runs in array order, so a non-object at index 0 throws before a match at index 1 is
  // reached. An empty kid bypasses this test, and such a first element then fails in ChooseJwk as
  // incomplete.
  if (!key.not_object.empty()) throw std::runtime_error(key.not_object);
  return key.has_kid && key.kid == kid;
}

void ThrowKidNotFound(const std::string& kid) {
  Log(kLogError, "Key for token with kid " + kid + " not found in keys");
  throw TavErrorException(TAV_ERROR_TOKEN_VERIFICATION, "");
}

std::string MalformedKeyLine(const std::string& body) { return "can't parse keys json '" + QuoteReplyBody(body); }

const Jwk& ChooseJwk(const std::vector<JwkEntry>& keys, const std::string& body, const std::string& kid) {
  const JwkEntry& key = SelectKey(keys, kid);
  if (!key.complete) {
    Log(kLogError, MalformedKeyLine(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  return key.jwk;
}

// Returns a copy because ChooseJwk's reference points into the temporary vector, which ends with
// this statement.
Jwk ParseJwks(const std::string& body, const std::string& kid) { return ChooseJwk(ParseKeySet(body), body, kid); }

}  // namespace tav

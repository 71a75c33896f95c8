// The identity provider's key set, as "/idp/keys" returns it.
#pragma once

#include <string>
#include <vector>

namespace tav {

struct Jwk {
  std::string n;    // RSA modulus, base64url
  std::string e;    // RSA exponent, base64url
  std::string alg;  // "RS256" when the key names none
};

// What choosing a key by its kid looks at.
struct JwkTag {
  std::string not_object;  // the JSON reader's text when the element is no object, else ""
  bool has_kid = false;    // "kid" is a string
  std::string kid;
};

// One element of the "keys" array as it came.
struct JwkEntry : JwkTag {
  bool complete = false;  // "kty", "n" and "e" are strings
  Jwk jwk;
};

// Every element of the "keys" array, in order. Code 4, with its error line, for a reply that
// is no object, has no "keys" array or an empty one; faults of single keys show only when
// that key is chosen.
std::vector<JwkEntry> ParseKeySet(const std::string& body);

// True when the element carries the kid; an element that is no object throws the JSON
// reader's std::runtime_error, as looking into it would.
bool CarriesKid(const JwkTag& key, const std::string& kid);
// Logs "Key for token with kid ... not found in keys" and throws code 10.
[[noreturn]] void ThrowKidNotFound(const std::string& kid);
// The error line for a chosen key without string "kty", "n" and "e" (code 4).
std::string MalformedKeyLine(const std::string& body);

// The key with that kid, or the first key for an empty kid.
template <class Key>
const Key& SelectKey(const std::vector<Key>& keys, const std::string& kid) {
  if (kid.empty()) return keys.front();
  for (const Key& key : keys) {
    if (CarriesKid(key, kid)) return key;
  }
  ThrowKidNotFound(kid);
}

// The members of the key with that kid (the first key for an empty kid) among the entries
// parsed from body. Code 10 when no key has the kid, code 4 when the key lacks members.
const Jwk& ChooseJwk(const std::vector<JwkEntry>& keys, const std::string& body, const std::string& kid);

// The key with that kid, or the first key for an empty kid. Code 4 for a malformed set,
// code 10 when no key has the kid.
Jwk ParseJwks(const std::string& body, const std::string& kid);

}  // namespace tav

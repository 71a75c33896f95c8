// The identity provider's key set, as "/idp/keys" returns it.
#pragma once

#include <string>

struct Jwk {
  std::string kty;
  std::string n;    // RSA modulus, base64url
  std::string e;    // RSA exponent, base64url
  std::string alg;  // "RS256" when the key names none
};

// The key with that kid, or the first key for an empty kid. Code 4 for a malformed set,
// code 10 when no key has the kid.
Jwk ParseJwks(const std::string& body, const std::string& kid);

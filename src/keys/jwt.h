// Compact JWT decoding and the RS256 check with the time claims.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/json.h"

namespace tav {

struct DecodedJwt {
  std::string header_part;   // as in the text
  std::string payload_part;  // as in the text
  std::string signature;     // decoded bytes
  picojson::object header;
  picojson::object payload;
};

// Not three parts: std::invalid_argument("invalid token supplied"). Bad base64url or JSON:
// std::runtime_error with the decoder's text.
DecodedJwt DecodeJwt(const std::string& text);

// The "exp" claim of a compact JWT in milliseconds since the epoch, read without checking
// the signature; nothing when the text is no JWT or its "exp" is missing, no number or
// beyond any date a token could name.
std::optional<int64_t> ReadExpiryMs(const std::string& text) noexcept;

// Raised when the signature does not verify, so callers can tell it from other failures.
class JwtSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks, in order: header "alg" equals alg_name ("wrong algorithm"; missing: "claim not
// found"), the RS256 signature over the first two parts (JwtSignatureError), then exp, iat
// and nbf against the system clock with no leeway ("token expired"; not a number: "invalid
// type"). Failures other than the signature are std::runtime_error.
void VerifyRs256(const DecodedJwt& token, EVP_PKEY* key, const std::string& alg_name);

}  // namespace tav

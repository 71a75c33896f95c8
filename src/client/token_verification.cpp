#include <string>

#include "api/log.h"
#include "client/jwks.h"
#include "client/tav_client.h"
#include "client/token_scope.h"
#include "keys/jwt.h"

void TavClient::VerifyAuthToken(const char* token, unsigned length, tav_scope_callback_t callback, void* user_data) {
  // The keys are fetched anew for every token, so a rotated key set is seen at once.
  std::string keys = GetWithToken("/idp/keys");
  DecodedJwt decoded = DecodeJwt(std::string(token, length));
  std::string kid;
  auto header_kid = decoded.header.find("kid");
  // The typed read fails for a kid that is no string.
  if (header_kid != decoded.header.end()) kid = header_kid->second.get<std::string>();
  Jwk key = ParseJwks(keys, kid);
  SharedPublicKey public_key = public_keys_.Get(key.n, key.e);
  try {
    VerifyRs256(decoded, public_key.get(), key.alg);
  } catch (const JwtSignatureError& e) {
    Log(kLogError, e.what());
    throw TavErrorException(TAV_ERROR_TOKEN_SIGNATURE, "");
  }
  if (callback != nullptr) VerifyScope(decoded, callback, user_data);
}

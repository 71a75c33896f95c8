#include <string>

#include "api/log.h"
#include "client/jwks.h"
#include "client/tav_client.h"
#include "client/token_scope.h"
#include "keys/jwt.h"

namespace tav {

namespace {

std::string HeaderKid(const DecodedJwt& decoded) {
  auto header_kid = decoded.header.find("kid");
  // The typed read fails for a kid that is no string.
  return header_kid == decoded.header.end() ? std::string() : header_kid->second.get<std::string>();
}

void VerifyWithKey(const DecodedJwt& decoded, EVP_PKEY* key, const std::string& alg, tav_scope_callback_t callback,
                   void* user_data) {
  try {
    VerifyRs256(decoded, key, alg);
  } catch (const JwtSignatureError& e) {
    Log(kLogError, e.what());
    throw TavErrorException(TAV_ERROR_TOKEN_SIGNATURE, "");
  }
  if (callback != nullptr) VerifyScope(decoded, callback, user_data);
}

}  // namespace

void TavClient::VerifyAuthToken(const char* token, unsigned length, tav_scope_callback_t callback, void* user_data) {
  if (key_cache_.MaxAge() == 0) {
    // By default the keys are fetched anew for every token, so a rotated key set is seen at once.
    std::string keys = GetWithToken("/idp/keys");
    DecodedJwt decoded = DecodeJwt(std::string(token, length));
    std::shared_ptr<const std::vector<JwkEntry>> entries = last_key_set_.Parse(keys);
    const Jwk& key = ChooseJwk(*entries, keys, HeaderKid(decoded));
    SharedPublicKey public_key = public_keys_.Get(key.n, key.e);
    VerifyWithKey(decoded, public_key.get(), key.alg, callback, user_data);
    return;
  }
  // With a kept set the token comes first: its kid decides whether the set must be fetched.
  DecodedJwt decoded = DecodeJwt(std::string(token, length));
  const std::string kid = HeaderKid(decoded);
  std::shared_ptr<const CachedKeySet> keys =
      key_cache_.KeysFor(kid, [this] { return BuildKeySet(GetWithToken("/idp/keys"), public_keys_); });
  const CachedKey& key = keys->Select(kid);
  VerifyWithKey(decoded, key.Use(), key.alg, callback, user_data);
}

void TavClient::SetKeyCache(unsigned max_age_ms) { key_cache_.SetMaxAge(max_age_ms); }

void TavClient::SetKeyCacheGrace(unsigned grace_ms) { key_cache_.SetGrace(grace_ms); }

}  // namespace tav

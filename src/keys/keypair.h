// RSA key pairs as PEM texts, SHA-256 signing and public keys from JWK members.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "tav.h"

namespace tav {

class RsaException : public std::exception {
 public:
  // Both take OpenSSL's text for the thread's most recent error and empty the thread's
  // error queue. The second puts its context, which never holds key material, before the
  // text, or stands alone when the queue is empty.
  RsaException();
  explicit RsaException(const std::string& context);
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Throws for the thread's most recent OpenSSL error: std::bad_alloc when OpenSSL ran out of
// memory, so that callers see code 2, otherwise RsaException. Empties the queue either way.
[[noreturn]] void ThrowOpenSslFailure();
// Throws std::bad_alloc (emptying the queue) when the queue says OpenSSL ran out of memory;
// otherwise leaves only the newest entry. For a check whose "no" is not an OpenSSL error.
void ThrowIfOutOfMemory();

// For the creation of an object that can fail only for memory (a memory buffer, a digest
// context, a number, a parameter builder): OpenSSL reports some of those failures as
// "init fail" with no reason of its own, which would read as bad input. Throws
// std::bad_alloc when `handle` is empty and empties the error queue.
template <typename Handle>
void RequireAllocated(const Handle& handle) {
  if (!handle) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
}

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

struct KeyPairDeleter {
  void operator()(tav_keypair_t* keypair) const;
};
using KeyPairPtr = std::unique_ptr<tav_keypair_t, KeyPairDeleter>;

// 2048 bits, exponent 65537, both texts PKCS#1 PEM blocks.
KeyPairPtr GenerateKeyPair();
// Copies the two texts without parsing them: a malformed key fails only when it is used.
KeyPairPtr LoadKeyPair(const char* private_pem, size_t private_length, const char* public_pem, size_t public_length);
KeyPairPtr CloneKeyPair(const tav_keypair_t* keypair);
// RSA PKCS#1 v1.5 over SHA-256, as RS256 signs; the key pair is left as it is. The private
// text is read as OpenSSL's PEM private-key reader reads it, and a signature that does not
// verify with the key's own public half throws instead of being returned.
std::string SignSha256(const tav_keypair_t* keypair, const std::string& data);

// n and e are base64url; decoding errors propagate as the JWT decoder's.
EvpKey PublicKeyFromJwk(const std::string& n, const std::string& e);

}  // namespace tav

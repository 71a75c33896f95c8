// RSA key pairs as PEM texts, SHA-256 signing and public keys from JWK members.
#pragma once

#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <string>

#include "tav.h"

class RsaException : public std::exception {
 public:
  RsaException();  // takes OpenSSL's text for the thread's most recent error
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

struct KeyPairDeleter {
  void operator()(tav_keypair_t* keypair) const;
};
using KeyPairPtr = std::unique_ptr<tav_keypair_t, KeyPairDeleter>;

KeyPairPtr GenerateKeyPair();
KeyPairPtr LoadKeyPair(const char* private_pem, size_t private_length, const char* public_pem,
                       size_t public_length);
KeyPairPtr CloneKeyPair(const tav_keypair_t* keypair);
std::string PrivatePem(const tav_keypair_t* keypair);
std::string PublicPem(const tav_keypair_t* keypair);
std::string SignSha256(const tav_keypair_t* keypair, const std::string& data);

// n and e are base64url; decoding errors propagate as the JWT decoder's.
EvpKey PublicKeyFromJwk(const std::string& n, const std::string& e);
std::string PublicKeyPemFromJwk(const std::string& n, const std::string& e);

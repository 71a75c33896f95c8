// The fixed RSA keys under tests/support/keys, and the key texts only tests need.
#pragma once

#include <string>

#include "keys/keypair.h"

using namespace tav;

namespace tav_test {

// Path of tests/support/keys/<name>.pem: the PKCS#1 private text, then the public one.
std::string FixedKeyFile(const std::string& name);
// The private and the public PEM text of a fixed key.
std::string FixedPrivatePem(const std::string& name);
std::string FixedPublicPem(const std::string& name);
// A key pair record holding a fixed key, as tav_load_rsa_keypair would build it.
KeyPairPtr FixedKeyPair(const std::string& name);

// The two texts a key pair record holds.
std::string PrivatePem(const tav_keypair_t* keypair);
std::string PublicPem(const tav_keypair_t* keypair);
// The public key of JWK members n and e (base64url) as a SubjectPublicKeyInfo PEM block;
// decoding errors propagate as the library's.
std::string PublicKeyPemFromJwk(const std::string& n, const std::string& e);

}  // namespace tav_test

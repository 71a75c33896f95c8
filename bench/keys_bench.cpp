// Cost of the steps of a token check, and of signing the key-pair assertion.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <string>

#include "codecs/base64.h"
#include "keys/jwt.h"
#include "keys/keypair.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

// Rewrites padded standard Base64 in the unpadded URL alphabet of JWTs and JWKs, working on its
// own copy: "+/8=" becomes "-_8".
std::string UrlForm(std::string base64) {
  while (!base64.empty() && base64.back() == '=') base64.pop_back();
  for (char& c : base64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return base64;
}

// A key pair of our own, with its public members as a JWK carries them and a token it signed.
struct Signer {
  KeyPairPtr keypair = tav_test::FixedKeyPair("signer");
  std::string n, e, token;

  Signer() {
    const std::string pem = tav_test::PrivatePem(keypair.get());
    // The BIO reads straight from pem's buffer without copying it, so pem must outlive source.
    BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    n = Member(key, OSSL_PKEY_PARAM_RSA_N);
    e = Member(key, OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(key);
    BIO_free(source);
    const std::string signed_part = UrlForm(Base64Encode(R"({"alg":"RS256","kid":"k"})")) + "." +
                                    UrlForm(Base64Encode(R"({"sub":"unit","scope":[{"tid":"t","role":"r"}]})"));
    // The signature covers the encoded header, the dot and the encoded payload, so the token has
    // to carry signed_part byte for byte.
    token = signed_part + "." + UrlForm(Base64Encode(SignSha256(keypair.get(), signed_part)));
  }

  // Returns one public number of the key as unpadded URL Base64 of its big-endian bytes. OpenSSL
  // allocates the BIGNUM because the pointer starts null, so it is freed here. BN_num_bytes counts
  // no leading zeros: 65537 would give the bytes 01 00 01, hence "AQAB".
  static std::string Member(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
    BN_free(number);
    return UrlForm(Base64Encode(bytes));
  }
};

// Built on the first call and then shared; the benchmarks fetch it before their loops, which keeps
// key loading and token signing out of the timings.
const Signer& TheSigner() {
  static const Signer signer;
  return signer;
}

void BM_PublicKeyFromJwk(benchmark::State& state) {
  const Signer& signer = TheSigner();
  for (auto _ : state) benchmark::DoNotOptimize(PublicKeyFromJwk(signer.n, signer.e));
}
BENCHMARK(BM_PublicKeyFromJwk);

void BM_DecodeAndVerifyRs256(benchmark::State& state) {
  const Signer& signer = TheSigner();
  EvpKey key = PublicKeyFromJwk(signer.n, signer.e);
  // Decoding is repeated in each iteration, so the time covers parsing plus the signature check,
  // but not building the key.
  for (auto _ : state) VerifyRs256(DecodeJwt(signer.token), key.get(), "RS256");
}
BENCHMARK(BM_DecodeAndVerifyRs256);

void BM_SignSha256(benchmark::State& state) {
  const Signer& signer = TheSigner();
  for (auto _ : state) benchmark::DoNotOptimize(SignSha256(signer.keypair.get(), "unit-a:4711"));
}
BENCHMARK(BM_SignSha256);

}  // namespace

BENCHMARK_MAIN();

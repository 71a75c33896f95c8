#include "keys/keypair.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <new>
#include <string>

#include "codecs/base64.h"
#include "keys/keypair_record.h"
#include "keys/openssl_context.h"

namespace tav {

namespace {

// OpenSSL's text for the thread's most recent error. The queue is emptied once the text is
// taken: stale entries would otherwise be read as the cause of a later, unrelated failure
// on this thread, by this library or by anything else that uses OpenSSL.
std::string TakeOpenSslError() {
  char text[256];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

RsaException::RsaException() : what_(TakeOpenSslError()) {}

void ThrowIfOutOfMemory() {
  // OpenSSL 3 marks its common reasons with flag bits; only the reason number matters here.
  // A step that ran out of memory may be reported by its caller as some other failure
  // ("init fail"), so every queued entry is looked at.
  const unsigned long flags = static_cast<unsigned long>(ERR_RFLAGS_MASK) << ERR_RFLAGS_OFFSET;
  unsigned long packed = 0;
  int from = 0;
  while ((packed = ERR_peek_error_all(nullptr, nullptr, nullptr, nullptr, nullptr)) != 0 && from < 64) {
    const unsigned long reason = static_cast<unsigned long>(ERR_GET_REASON(packed));
    if ((reason & ~flags) == (static_cast<unsigned long>(ERR_R_MALLOC_FAILURE) & ~flags)) {
      ERR_clear_error();
      throw std::bad_alloc();
    }
    if (ERR_peek_last_error() == packed) break;
    ERR_get_error();  // drops the oldest entry; the newest stays for RsaException's text
    ++from;
  }
}

void ThrowOpenSslFailure() {
  ThrowIfOutOfMemory();
  throw RsaException();
}

RsaException::RsaException(const std::string& context) {
  const bool queued = ERR_peek_last_error() != 0;
  what_ = queued ? context + ": " + TakeOpenSslError() : context;
}

void KeyPairDeleter::operator()(tav_keypair_t* keypair) const { delete keypair; }

namespace {

constexpr int kModulusBits = 2048;
constexpr unsigned long kPublicExponent = 65537;

Bio WritePem(EVP_PKEY* key, int selection, const char* structure) {
  Bio buffer(BIO_new(BIO_s_mem()));
  RequireAllocated(buffer);
  EncoderContext encoder(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr));
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_bio(encoder.get(), buffer.get()) != 1) {
    ThrowOpenSslFailure();
  }
  return buffer;
}

Bio CopyIntoBuffer(const char* bytes, size_t length) {
  Bio buffer(BIO_new(BIO_s_mem()));
  RequireAllocated(buffer);
  size_t written = 0;
  // Memory buffers take at most INT_MAX bytes per write; a longer text fails here.
  if (length > 0 && (BIO_write_ex(buffer.get(), bytes, length, &written) != 1 || written != length)) {
    ThrowOpenSslFailure();
  }
  return buffer;
}

// Refuses every passphrase request, so that an encrypted key fails instead of asking on
// the terminal.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// Parses through a read-only view, so the record's buffer is not consumed. OpenSSL's PEM
// reader skips blocks that hold no private key, such as a certificate kept in the same file.
EvpKey ReadPrivateKey(OSSL_LIB_CTX* library, std::string_view pem) {
  Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source && pem.data() == nullptr) ThrowOpenSslFailure();  // no text at all
  RequireAllocated(source);
  EvpKey key(PEM_read_bio_PrivateKey_ex(source.get(), nullptr, RefusePassphrase, nullptr, library, nullptr));
  if (!key) ThrowOpenSslFailure();
  return key;
}

// A damaged private key can still parse and sign while the signature fails against the
// key's public half, so the service would refuse the login without a reason. The signature
// is checked here with the public half the private key carries.
void CheckOwnSignature(OSSL_LIB_CTX* library, EVP_PKEY* key, const std::string& data, const std::string& signature) {
  DigestContext context(EVP_MD_CTX_new());
  RequireAllocated(context);
  if (EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", library, nullptr, key, nullptr) != 1) {
    ThrowOpenSslFailure();
  }
  if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ThrowIfOutOfMemory();
    throw RsaException("private key is damaged: its signatures do not verify with its public key");
  }
}

BigNumber UnsignedBigEndian(const std::string& bytes) {
  BigNumber number(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
  if (!number) ThrowOpenSslFailure();
  return number;
}

}  // namespace

// Every operation below starts with an empty OpenSSL error queue, so that an RsaException
// names this operation's failure and not one left over from earlier calls on the thread.

KeyPairPtr GenerateKeyPair() {
  OSSL_LIB_CTX* library = LibraryContext();
  ERR_clear_error();
  BigNumber exponent(BN_new());
  RequireAllocated(exponent);
  if (BN_set_word(exponent.get(), kPublicExponent) != 1) ThrowOpenSslFailure();
  KeyContext context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kModulusBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(context.get(), &generated) != 1) {
    ThrowOpenSslFailure();
  }
  EvpKey key(generated);
  // "type-specific" gives the PKCS#1 blocks, "RSA PRIVATE KEY" and "RSA PUBLIC KEY".
  Bio private_pem = WritePem(key.get(), EVP_PKEY_KEYPAIR, "type-specific");
  Bio public_pem = WritePem(key.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
  return KeyPairPtr(new tav_keypair_t{std::move(private_pem), std::move(public_pem)});
}

KeyPairPtr LoadKeyPair(const char* private_pem, size_t private_length, const char* public_pem, size_t public_length) {
  ERR_clear_error();
  Bio private_buffer = CopyIntoBuffer(private_pem, private_length);
  Bio public_buffer = CopyIntoBuffer(public_pem, public_length);
  return KeyPairPtr(new tav_keypair_t{std::move(private_buffer), std::move(public_buffer)});
}

KeyPairPtr CloneKeyPair(const tav_keypair_t* keypair) {
  std::string_view private_pem = BufferText(keypair->private_pem.get());
  std::string_view public_pem = BufferText(keypair->public_pem.get());
  return LoadKeyPair(private_pem.data(), private_pem.size(), public_pem.data(), public_pem.size());
}

std::string SignSha256(const tav_keypair_t* keypair, const std::string& data) {
  OSSL_LIB_CTX* library = LibraryContext();
  ERR_clear_error();
  EvpKey key = ReadPrivateKey(library, BufferText(keypair->private_pem.get()));
  DigestContext context(EVP_MD_CTX_new());
  RequireAllocated(context);
  size_t length = 0;
  if (EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", library, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
    ThrowOpenSslFailure();
  }
  std::string signature(length, '\0');
  size_t written = length;
  if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &written) != 1 ||
      written != length) {
    ThrowOpenSslFailure();
  }
  CheckOwnSignature(library, key.get(), data, signature);
  return signature;
}

// Built straight from the parameters: parsing PEM text costs far more than the check
// the key is needed for.
EvpKey PublicKeyFromJwk(const std::string& n, const std::string& e) {
  const std::string modulus = Base64UrlDecode(n);
  const std::string exponent = Base64UrlDecode(e);
  OSSL_LIB_CTX* library = LibraryContext();
  ERR_clear_error();
  BigNumber modulus_number = UnsignedBigEndian(modulus);
  BigNumber exponent_number = UnsignedBigEndian(exponent);
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  RequireAllocated(builder);
  if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus_number.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent_number.get()) != 1) {
    ThrowOpenSslFailure();
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ThrowOpenSslFailure();
  }
  return EvpKey(key);
}

}  // namespace tav

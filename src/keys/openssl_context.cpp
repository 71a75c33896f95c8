#include "keys/openssl_context.h"

#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "api/mutex.h"
#include "keys/keypair.h"
#include "keys/openssl_handles.h"

namespace tav {

namespace {

struct ContextFree {
  void operator()(OSSL_LIB_CTX* context) const { OSSL_LIB_CTX_free(context); }
};
using OwnedContext = std::unique_ptr<OSSL_LIB_CTX, ContextFree>;

// The configuration the default context reads (OPENSSL_CONF, else the system's file), so
// that the same providers and policies apply to the library's keys; none when there is no
// such file, as for the default context.
bool ReadsTheConfiguration(OSSL_LIB_CTX* context) {
  std::unique_ptr<char, void (*)(char*)> file(CONF_get1_default_config_file(), [](char* name) { OPENSSL_free(name); });
  if (!file) return false;
  if (access(file.get(), F_OK) != 0) return true;
  return OSSL_LIB_CTX_load_config(context, file.get()) == 1;
}

// A small RSA public key made in the context, for the encoders' sake.
EvpKey SampleKey(OSSL_LIB_CTX* context) {
  static const unsigned char kModulus[] = {0xc3, 0x5a, 0x1f, 0x77, 0x09, 0xe2, 0x4b, 0x3d};
  static const unsigned char kExponent[] = {0x01, 0x00, 0x01};
  BigNumber n(BN_bin2bn(kModulus, sizeof kModulus, nullptr));
  BigNumber e(BN_bin2bn(kExponent, sizeof kExponent, nullptr));
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext maker(EVP_PKEY_CTX_new_from_name(context, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !maker || EVP_PKEY_fromdata_init(maker.get()) != 1 ||
      EVP_PKEY_fromdata(maker.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return EvpKey(key);
}

// Builds every part of the context that the library's steps use: the RSA key manager and
// signature, SHA-256, both random generators, the PEM encoders and the private-key
// decoders.
bool BuildsEveryPart(OSSL_LIB_CTX* context) {
  if (!ReadsTheConfiguration(context)) return false;
  EVP_KEYMGMT* rsa = EVP_KEYMGMT_fetch(context, "RSA", nullptr);
  EVP_SIGNATURE* signature = EVP_SIGNATURE_fetch(context, "RSA", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(context, "SHA256", nullptr);
  const bool fetched = rsa != nullptr && signature != nullptr && sha256 != nullptr;
  EVP_KEYMGMT_free(rsa);
  EVP_SIGNATURE_free(signature);
  EVP_MD_free(sha256);
  unsigned char byte = 0;
  if (!fetched || RAND_bytes_ex(context, &byte, 1, 0) != 1 || RAND_priv_bytes_ex(context, &byte, 1, 0) != 1) {
    return false;
  }
  const EvpKey key = SampleKey(context);
  if (!key) return false;
  EncoderContext encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0) return false;
  EVP_PKEY* decoded = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, void (*)(OSSL_DECODER_CTX*)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&decoded, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, context, nullptr),
      OSSL_DECODER_CTX_free);
  return decoder && OSSL_DECODER_CTX_get_num_decoders(decoder.get()) != 0;
}

Mutex build_lock;  // one thread builds at a time
std::atomic<OSSL_LIB_CTX*> built{nullptr};
std::atomic<bool> setup_failed_before{false};

OSSL_LIB_CTX* Build() EXCLUDES(build_lock) {
  MutexLock guard(build_lock);
  if (OSSL_LIB_CTX* ready = built.load(std::memory_order_acquire)) return ready;
  // What OpenSSL sets up for the whole process (its locks, its table of threads, its
  // default context, which reading files needs) and the thread's error queue come first,
  // checked: without the queue OpenSSL's failures would say nothing. OpenSSL does not repeat a process-wide step that
  // failed, so a second failure says so rather than blame the memory again.
  ERR_raise(ERR_LIB_USER, ERR_R_INIT_FAIL);
  if (OPENSSL_init_crypto(0, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr || ERR_get_error() == 0) {
    ERR_clear_error();
    if (setup_failed_before.exchange(true)) {
      throw RsaException(
          "OpenSSL could not set up the state it keeps for the process and its threads, and does not repeat a "
          "setup that failed");
    }
    throw std::bad_alloc();
  }
  OwnedContext context(OSSL_LIB_CTX_new());
  RequireAllocated(context);
  if (!BuildsEveryPart(context.get())) {
    ThrowIfOutOfMemory();
    throw RsaException("OpenSSL could not prepare the algorithms of key pairs");
  }
  ERR_clear_error();
  built.store(context.get(), std::memory_order_release);
  return context.release();
}

}  // namespace

OSSL_LIB_CTX* LibraryContext() {
  if (OSSL_LIB_CTX* ready = built.load(std::memory_order_acquire)) return ready;
  return Build();
}

}  // namespace tav

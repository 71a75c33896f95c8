// Loading key pairs from PEM texts and signing with them. The texts read back byte for byte;
// a signature the library hands out verifies with the public half of the key that OpenSSL
// reads from the same text; no failure message or log line quotes the key's text.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "keys/keypair.h"
#include "tav.h"

using namespace tav;

namespace {

// Asks twice: the call with size 0 only serves to learn the required size, so its error is
// dropped, and the second call must then succeed with exactly that size.
std::string Text(const tav_keypair_t* keypair, bool private_part) {
  unsigned required = 0;
  char probe = 0;
  tav_error_t* error = private_part ? tav_keypair_get_private_key(keypair, &probe, 0, &required)
                                    : tav_keypair_get_public_key(keypair, &probe, 0, &required);
  tav_error_free(error);
  // The extra element keeps data() a usable pointer when the text is empty and required is 0.
  std::vector<char> buffer(required + 1);
  error = private_part ? tav_keypair_get_private_key(keypair, buffer.data(), required, &required)
                       : tav_keypair_get_public_key(keypair, buffer.data(), required, &required);
  FUZZ_CHECK(error == nullptr, "a key text does not copy out at its required size");
  return std::string(buffer.data(), required);
}

// Without a callback OpenSSL would ask for the passphrase of an encrypted key on the terminal and
// stall the run; -1 makes the read fail instead.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// An empty line passes too; the caller's length test drops it.
bool IsBase64Line(const std::string& line) {
  return line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string::npos;
}

// The lines of base64 in the key's text that are long enough to be key material.
void CheckNotQuoted(const std::string& pem, const std::string& text) {
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(start, end - start);
    // Shorter lines could turn up in a message by chance. The BEGIN and END lines fail the
    // alphabet test because of their dashes.
    if (line.size() >= 24 && IsBase64Line(line))
      FUZZ_CHECK(text.find(line) == std::string::npos, "a message quotes the key text");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fields are the private text, the public text and the data to sign.
  const std::vector<std::string> fields = tav_fuzz::SplitFields(data, size, 3);
  const std::string& private_pem = fields[0];
  const std::string& public_pem = fields[1];
  tav_keypair_t* keypair = nullptr;
  tav_error_t* error = tav_load_rsa_keypair(private_pem.data(), static_cast<unsigned>(private_pem.size()),
                                            public_pem.data(), static_cast<unsigned>(public_pem.size()), &keypair);
  FUZZ_CHECK(error == nullptr && keypair != nullptr, "loading copies the texts and cannot fail on them");
  FUZZ_CHECK(Text(keypair, true) == private_pem, "the private text does not read back");
  FUZZ_CHECK(Text(keypair, false) == public_pem, "the public text does not read back");

  // The list outlives each input, so it is emptied here; otherwise the check at the end would
  // search lines logged for earlier keys.
  tav_fuzz::LogLines().clear();
  std::string signature;
  bool signed_data = false;
  try {
    signature = SignSha256(keypair, fields[2]);
    signed_data = true;
  } catch (const std::exception& e) {
    CheckNotQuoted(private_pem, e.what());
  }
  // The queue belongs to the thread and survives into the next input. It has to be looked at
  // before the OpenSSL calls below, which may add errors of their own.
  FUZZ_CHECK(ERR_peek_error() == 0, "signing left errors on OpenSSL's queue");
  if (signed_data) {
    // The BIO reads straight from private_pem without copying it, so the text must outlive the
    // BIO. The key read from it is independent and stays valid after BIO_free.
    BIO* source = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, RefusePassphrase, nullptr);
    BIO_free(source);
    FUZZ_CHECK(key != nullptr, "signed with a text OpenSSL reads no key from");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool good =
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(fields[2].data()), fields[2].size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    // Errors from this check's own OpenSSL calls must not remain, or the queue check would blame
    // them on the signing of the next input.
    ERR_clear_error();
    FUZZ_CHECK(good, "a signature does not verify with the key's public half");
  }
  // Reached whether signing succeeded or threw, so the log is checked in both cases.
  for (const std::string& line : tav_fuzz::LogLines()) CheckNotQuoted(private_pem, line);
  tav_keypair_free(keypair);
  return 0;
}

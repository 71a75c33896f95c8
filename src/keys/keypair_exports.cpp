// The key-pair exports. They catch for themselves instead of going through the call guard.
#include <cstring>
#include <exception>
#include <string>

#include "api/call_guard.h"
#include "api/log.h"
#include "keys/keypair.h"
#include "keys/keypair_record.h"

namespace tav {

namespace {

// Hands out the key pair that make() builds; a failure becomes a record, logged after the
// context.
template <typename Make>
tav_error_t* HandOutKeyPair(const char* context, tav_keypair_t** out, Make&& make) {
  try {
    *out = make().release();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return MakeError(TAV_ERROR_NO_MEMORY);
  } catch (const std::exception& e) {
    Log(kLogError, context, e.what());
    return MakeError(TAV_ERROR_INTERNAL, e.what());
  }
}

// Unlike the other string exports: the required size is the text length alone and no
// terminator is written.
tav_error_t* CopyTextOut(std::string_view text, char* buffer, unsigned size, unsigned* required) {
  // Tested before *required is written, so a null buffer cannot be used to ask for the size; a
  // non-null buffer with size 0 can.
  if (buffer == nullptr) return MakeError(TAV_ERROR_NULL_POINTER);
  *required = static_cast<unsigned>(text.size());
  // An exact fit is enough: a 1700-byte text with size 1700 is copied, while size 1699 copies
  // nothing and leaves 1700 in *required.
  if (size < text.size()) return MakeError(TAV_ERROR_BUFFER_TOO_SMALL);
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return nullptr;
}

}  // namespace

}  // namespace tav

using namespace tav;  // the C exports below stay global and call into the library

extern "C" tav_error_t* tav_generate_rsa_keypair(tav_keypair_t** out) {
  TAV_REQUIRE(out);
  return HandOutKeyPair("failed to generate rsa key pair: ", out, [] { return GenerateKeyPair(); });
}

extern "C" tav_error_t* tav_load_rsa_keypair(const char* private_pem, unsigned int private_length,
                                             const char* public_pem, unsigned int public_length, tav_keypair_t** out) {
  TAV_REQUIRE(private_pem);
  TAV_REQUIRE(public_pem);
  TAV_REQUIRE(out);
  return HandOutKeyPair("failed to load rsa key pair: ", out,
                        [&] { return LoadKeyPair(private_pem, private_length, public_pem, public_length); });
}

extern "C" tav_error_t* tav_keypair_free(tav_keypair_t* keypair) {
  TAV_REQUIRE(keypair);
  // Deleting the record also frees both PEM buffers, so no other thread may still be using the key
  // pair.
  KeyPairDeleter()(keypair);
  return nullptr;
}

extern "C" tav_error_t* tav_keypair_get_private_key(const tav_keypair_t* keypair, char* buffer, unsigned int size,
                                                    unsigned int* required) {
  TAV_REQUIRE(keypair);
  TAV_REQUIRE(required);
  return CopyTextOut(BufferText(keypair->private_pem.get()), buffer, size, required);
}

extern "C" tav_error_t* tav_keypair_get_public_key(const tav_keypair_t* keypair, char* buffer, unsigned int size,
                                                   unsigned int* required) {
  TAV_REQUIRE(keypair);
  TAV_REQUIRE(required);
  return CopyTextOut(BufferText(keypair->public_pem.get()), buffer, size, required);
}

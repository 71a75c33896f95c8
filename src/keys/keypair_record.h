// The key-pair record behind tav_keypair_t, shared by the key-pair operations and exports.
#pragma once

#include <string_view>

#include "keys/openssl_handles.h"

// Both texts are written once, when the record is built, and only read afterwards; that
// is what lets several threads use one key pair without a lock. Neither is longer than
// INT_MAX bytes, the most a memory buffer takes in one write.
struct tav_keypair {
  tav::Bio private_pem;
  tav::Bio public_pem;
};

namespace tav {

// The bytes held by a memory buffer, read in place: the buffer keeps them.
inline std::string_view BufferText(BIO* buffer) {
  char* data = nullptr;
  long length = BIO_get_mem_data(buffer, &data);
  // Never a null pointer, also for an empty text, so readers may pass it on as it is.
  if (data == nullptr || length <= 0) return std::string_view("");
  return std::string_view(data, static_cast<size_t>(length));
}

}  // namespace tav

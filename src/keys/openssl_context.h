// The OpenSSL library context in which the library does all its cryptography, made and
// checked at the first step that needs it.
#pragma once

#include <openssl/types.h>

namespace tav {

// OpenSSL builds what a context needs (its providers, the algorithms they offer, its random
// generators, its encoders and decoders) at their first use, and keeps a failure of that
// first build for the life of the context: one allocation failing at the wrong moment of
// the first key generation broke key generation for the life of the process. So the
// library keeps a context of its own, reads the system's OpenSSL configuration into it as
// the default context would, and builds in it at once every part its steps use, checking
// each. When a part fails, that context is dropped (nothing was made in it yet) and the
// next call builds a new one.
//
// Throws std::bad_alloc (code 2) when OpenSSL ran out of memory, else RsaException. What
// OpenSSL initialises once for the whole process it never repeats: when that failed, this
// and every later call fail, with a message that says so. Thread-safe; the context then
// lives as long as the process.
OSSL_LIB_CTX* LibraryContext();

}  // namespace tav

// The check of a verified token's "scope" claim against the caller's callback.
#pragma once

#include "keys/jwt.h"
#include "tav.h"

namespace tav {

// Hands every scope entry to the callback; returns when it accepted at least one.
// Code 6 for a missing, malformed or empty claim, code 10 when no entry was accepted.
void VerifyScope(const DecodedJwt& token, tav_scope_callback_t callback, void* user_data);

}  // namespace tav

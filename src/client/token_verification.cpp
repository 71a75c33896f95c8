#include "client/tav_client.h"

// Placeholder until the operations land.
void TavClient::VerifyAuthToken(const char*, unsigned, tav_scope_callback_t, void*) { throw NotImplementedException("VerifyAuthToken"); }

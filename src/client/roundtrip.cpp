#include "client/tav_client.h"

// Placeholder until the operations land.
void TavClient::HttpRoundtrip(const tav_http_request_t*, tav_http_response_t**, unsigned char) { throw NotImplementedException("HttpRoundtrip"); }

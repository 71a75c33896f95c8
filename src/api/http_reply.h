// The reply record behind tav_http_response_t.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/error.h"

struct tav_http_response {
  int status = 0;
  std::string url;  // method, a space and the request target
  std::string body;
  std::vector<std::string> headers;  // as received, the status line first
  int64_t retry_after_ms = 0;
};

namespace tav {

using HttpReply = tav_http_response;

// The reply of one exchange, or the abort that ended it (its reply then means nothing).
struct Exchanged {
  HttpReply reply;
  AbortEnd aborted = AbortEnd::kNone;
};

// The reason phrase of the first line, or that whole line when it is no HTTP/1.x status.
std::string StatusText(const HttpReply& reply);

}  // namespace tav

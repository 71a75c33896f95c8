// The request record behind tav_http_request_t.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/settings.h"
#include "tav.h"

namespace tav {

// The caller's streamed bodies of a request: a source the body is read from at an offset,
// in place of `body`, and a sink that receives the body of a 2xx reply as it arrives.
// Either is unset while its callback is null.
struct BodyStreams {
  tav_body_source_callback_t source = nullptr;
  void* source_user_data = nullptr;
  int64_t source_length = -1;  // -1: not known in advance, sent chunked
  tav_response_sink_callback_t sink = nullptr;
  void* sink_user_data = nullptr;
};

}  // namespace tav

struct tav_http_request {
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // complete lines: name, ": ", value
  std::string body;
  std::string user;
  std::string password;
  tav::RetryPolicy retry_policy;
  int64_t timeout_ms = 0;
  tav_progress_callback_t progress_callback = nullptr;
  void* progress_user_data = nullptr;
  tav::BodyStreams streams;
  bool sso = false;
};

namespace tav {

using TavRequest = tav_http_request;

// True when some header line starts with the given prefix (case-sensitive).
bool HasHeaderPrefix(const std::vector<std::string>& headers, const std::string& prefix);

// True when the text holds CR or LF, which would let it add lines to a request.
bool HasLineBreak(const std::string& text);

// "" for a request path that a URL can carry; else the message of code 6, "path holds a
// blank or a control character at offset N": libcurl refuses such a URL only once the
// request is under way, as a failed connection, which would be retried for nothing.
std::string PathFault(std::string_view path);

// Throws code 6, "<what> can't contain a line break", when the text holds CR or LF. Every
// value that ends up in a header line passes here. The message names the value and never
// quotes it: a header line may carry a secret.
void RefuseLineBreak(const std::string& text, const char* what);

}  // namespace tav

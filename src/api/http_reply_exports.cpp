// The exports that read and free a reply record.
#include <cstring>

#include "api/call_guard.h"
#include "api/http_reply.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

tav_error_t* tav_http_response_free(tav_http_response_t* response) {
  TAV_REQUIRE(response);
  delete response;
  return nullptr;
}

tav_error_t* tav_http_response_get_status_code(const tav_http_response_t* response, int* status) {
  TAV_REQUIRE(response);
  TAV_REQUIRE(status);
  *status = response->status;
  return nullptr;
}

tav_error_t* tav_http_response_get_status_line(const tav_http_response_t* response, char* buffer, unsigned int size,
                                               unsigned int* required) {
  TAV_REQUIRE(response);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  std::string text;
  try {
    text = StatusText(*response);
  } catch (const std::exception& e) {
    return MakeError(TAV_ERROR_INTERNAL, e.what());
  }
  if (text.empty()) return MakeError(TAV_ERROR_BAD_RESPONSE, "status line is empty");
  *required = static_cast<unsigned>(text.size() + 1);
  if (size < *required) return MakeError(TAV_ERROR_BUFFER_TOO_SMALL);
  std::strncpy(buffer, text.c_str(), size);
  return nullptr;
}

tav_error_t* tav_http_response_enum_headers(const tav_http_response_t* response, tav_header_callback_t callback,
                                            void* user_data) {
  TAV_REQUIRE(response);
  TAV_REQUIRE(callback);
  return RunGuarded([&] {
    for (const std::string& line : response->headers) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value_start = colon + 2;
      if (value_start >= line.size()) continue;
      std::string name = line.substr(0, colon);
      callback(name.c_str(), line.c_str() + value_start, user_data);
    }
  });
}

tav_error_t* tav_http_response_get_body(const tav_http_response_t* response, tav_body_callback_t callback,
                                        void* user_data) {
  TAV_REQUIRE(response);
  TAV_REQUIRE(callback);
  callback(response->body.data(), static_cast<unsigned>(response->body.size()), user_data);
  return nullptr;
}

}  // extern "C"

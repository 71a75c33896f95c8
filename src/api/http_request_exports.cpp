// The exports that build and free a request record.
#include <cstring>
#include <new>
#include <string_view>

#include "api/call_guard.h"
#include "api/http_request.h"
#include "api/log.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

tav_error_t* tav_http_request_alloc(const char* method, const char* path, const char* body, unsigned int body_length,
                                    tav_http_request_t** out) {
  TAV_REQUIRE(method);
  TAV_REQUIRE(path);
  TAV_REQUIRE(out);
  if (body == nullptr && body_length != 0) return MakeError(TAV_ERROR_NULL_POINTER);
  // A line break would let the method or path add header lines to the request.
  if (std::strpbrk(method, "\r\n") != nullptr)
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, "method can't contain a line break");
  if (std::strpbrk(path, "\r\n") != nullptr)
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, "path can't contain a line break");
  if (tav_error_t* fault = CheckRequestPath(path)) return fault;
  TavRequest* request = new (std::nothrow) TavRequest;
  if (request == nullptr) return MakeError(TAV_ERROR_NO_MEMORY);
  try {
    request->method = method;
    request->path = path;
    if (body_length != 0) request->body.assign(body, body_length);
  } catch (const std::bad_alloc&) {
    delete request;
    return MakeError(TAV_ERROR_NO_MEMORY);
  } catch (const std::exception& e) {
    delete request;
    Log(kLogError, "unable to create a http request: ", e.what());
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, e.what());
  }
  *out = request;
  return nullptr;
}

tav_error_t* tav_http_request_free(tav_http_request_t* request) {
  TAV_REQUIRE(request);
  delete request;
  return nullptr;
}

tav_error_t* tav_http_request_set_header(tav_http_request_t* request, const char* name, const char* value) {
  TAV_REQUIRE(request);
  TAV_REQUIRE(name);
  TAV_REQUIRE(value);
  const std::string_view header_name(name);
  if (header_name.empty() || header_name.find(':') != std::string_view::npos || std::strpbrk(name, "\r\n") != nullptr)
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, "header name must be a non-empty token without ':' or line breaks");
  if (std::strpbrk(value, "\r\n") != nullptr)
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, "header value can't contain a line break");
  // Copying may run out of memory, which must come back as a record, not an exception.
  return RunGuarded([&] { request->headers.push_back(std::string(header_name) + ": " + value); });
}

tav_error_t* tav_http_request_set_retry_policy(tav_http_request_t* request, unsigned int time_budget_ms,
                                               tav_retry_callback_t callback, void* user_data) {
  TAV_REQUIRE(request);
  request->retry_policy = RetryPolicy::Make(time_budget_ms, callback, user_data);
  return nullptr;
}

tav_error_t* tav_http_request_set_reconnection_policy(tav_http_request_t* request, unsigned int time_budget_ms,
                                                      tav_retry_callback_t callback, void* user_data) {
  return tav_http_request_set_retry_policy(request, time_budget_ms, callback, user_data);
}

tav_error_t* tav_http_request_set_timeout(tav_http_request_t* request, unsigned int timeout_ms) {
  TAV_REQUIRE(request);
  request->timeout_ms = timeout_ms;
  return nullptr;
}

tav_error_t* tav_http_request_set_progress_callback(tav_http_request_t* request, tav_progress_callback_t callback,
                                                    void* user_data) {
  TAV_REQUIRE(request);
  request->progress_callback = callback;
  request->progress_user_data = user_data;
  return nullptr;
}

tav_error_t* tav_http_request_set_body_source(tav_http_request_t* request, long long length,
                                              tav_body_source_callback_t callback, void* user_data) {
  TAV_REQUIRE(request);
  if (callback != nullptr) {
    if (length < -1) return MakeError(TAV_ERROR_INVALID_ARGUMENT, "body length must be -1 (not known) or more");
    if (!request->body.empty())
      return MakeError(TAV_ERROR_INVALID_ARGUMENT, "request has a body of its own; a body source would replace it");
  }
  request->streams.source = callback;
  request->streams.source_user_data = callback != nullptr ? user_data : nullptr;
  request->streams.source_length = callback != nullptr ? length : -1;
  return nullptr;
}

tav_error_t* tav_http_request_set_response_sink(tav_http_request_t* request, tav_response_sink_callback_t callback,
                                                void* user_data) {
  TAV_REQUIRE(request);
  request->streams.sink = callback;
  request->streams.sink_user_data = callback != nullptr ? user_data : nullptr;
  return nullptr;
}

}  // extern "C"

// Error records, the library's exceptions and the translation of failed HTTP replies.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "tav.h"

struct tav_http_response;

namespace tav {

using HttpReply = tav_http_response;

// Default text of an error code; "" for codes without one and for unknown codes.
std::string ErrorCodeText(int code);

class TavErrorException : public std::exception {
 public:
  TavErrorException(int code, const std::string& description);
  explicit TavErrorException(const HttpReply& reply);
  const char* what() const noexcept override { return what_.c_str(); }

  int code = 0;
  std::string url;
  int http_status = 0;
  std::string status_reason;  // the reason of the reply's status line, e.g. "Service Unavailable"
  std::string description;
  std::string domain;
  std::string server_code;
  std::string debug_message;
  int64_t retry_after_ms = 0;
  // The exchange ran out of its time-out, or of what its retry budget left it.
  bool timed_out = false;
  // The call's budget ended before its exchange could start (it waited at the limit of
  // requests in flight): the link is sound, so no reconnection is made for it.
  bool budget_spent = false;

 private:
  std::string what_;
};

// A libcurl transfer that failed and reaches the client as the transport's own exception
// rather than as a TavErrorException (the serverless client's Curl::Exception), with
// whether it ran out of time, which the record it becomes keeps.
class TransferException : public std::exception {
 public:
  bool timed_out = false;
};

// Whether a failure was a transfer's time-out, whichever of the two kinds above it is.
bool TimedOut(const std::exception& e);

class NotImplementedException : public TavErrorException {
 public:
  explicit NotImplementedException(const std::string& operation);
  const char* what() const noexcept override { return own_what_.c_str(); }

 private:
  std::string own_what_;
};

// A transfer that one of the caller's own callbacks (progress, body source, response sink)
// stopped. It is no TavErrorException on purpose: no retry loop, reconnection or token
// refresh takes it for a failure to try again, so it ends the call at once, and the call
// guard reports it as code 12. The text is a static string: making one allocates nothing,
// also inside a libcurl callback.
class CallerAbortException : public std::exception {
 public:
  explicit CallerAbortException(const char* text = "request is aborted by its progress callback") : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// How an abort ended a call, carried as a value on the round trip's way from the transfer
// that saw it to the export that reports it, rather than thrown: an abort ends hundreds of
// calls at once, and unwinding each call's exception through every frame between cost
// more than the rest of its way out. Each end is code 12 with a text of its own.
enum class AbortEnd : uint8_t {
  kNone,
  kCutOff,     // tav_client_abort_all() cut off the exchange
  kRetryWait,  // it ended the wait before another attempt
  kThread,     // the abort handle bound to the calling thread
};

// "request is aborted from client's side", "the request is aborted by client" and "the
// call is aborted by the abort handle of its thread"; "" for kNone.
const char* AbortText(AbortEnd end);
// What the exception of that end says, as its what() (for the call frame's log line).
const char* AbortWhat(AbortEnd end);
// The exception of code that throws the end instead (code 12 with its text).
TavErrorException AbortException(AbortEnd end);

int HttpStatusToCode(unsigned status);

// Throws the exception built from the reply unless its status is 2xx.
void EnsureSuccess(const HttpReply& reply);

struct ErrorBody {
  std::string domain;
  std::string server_code;
  std::string debug_message;
};
ErrorBody ParseErrorBody(const HttpReply& reply);

// True for the error domains of the agent-core service itself.
bool IsServiceDomain(const std::string& domain);

// A new record, or the static one of code 2 when not even that can be allocated: these
// never throw, so that the catch handlers of the exports can always return a record.
tav_error_t* MakeError(int code) noexcept;
tav_error_t* MakeError(int code, const char* message) noexcept;
tav_error_t* MakeError(int code, const std::string& message) noexcept;
tav_error_t* ErrorFromException(const TavErrorException& e) noexcept;
// Marks a record as the failure of a time-out (the static record of code 2 stays as it is).
tav_error_t* MarkTimedOut(tav_error_t* error, bool timed_out) noexcept;

}  // namespace tav

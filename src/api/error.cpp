#include "api/error.h"

#include <cstring>
#include <memory>
#include <new>

#include "api/http_reply.h"
#include "api/json.h"
#include "api/log.h"
#include "api/secret_text.h"

namespace tav {

namespace {

// Generated from the code table, where several codes share the empty text.
const char* CodeText(int code) {
  switch (code) {
#define TAV_ERROR_TEXT_CASE(value, name, text) \
  case value:                                  \
    return text;
    // NOLINTNEXTLINE(bugprone-branch-clone)
    TAV_ERROR_CODES(TAV_ERROR_TEXT_CASE)
#undef TAV_ERROR_TEXT_CASE
  }
  return "";
}

// The reason of a well-formed status line only, and short: it goes into log lines, and a
// line that is no status line is nothing to show.
std::string StatusReason(const HttpReply& reply) {
  if (reply.headers.empty()) return "";
  std::string reason = StatusText(reply);
  if (reason == reply.headers.front()) return "";
  constexpr size_t kLongest = 64;
  if (reason.size() > kLongest) reason.resize(kLongest);
  return reason;
}

}  // namespace

std::string ErrorCodeText(int code) { return CodeText(code); }

TavErrorException::TavErrorException(int code_value, const std::string& text)
    : code(code_value), description(text.empty() ? ErrorCodeText(code_value) : text) {
  // Uses the description member, not the argument, so the default text shows up here when the
  // caller passed none.
  what_ = "\n\tError Code: " + std::to_string(code) + "\n\tDescription: " + description;
}

TavErrorException::TavErrorException(const HttpReply& reply)
    : code(HttpStatusToCode(static_cast<unsigned>(reply.status))),
      url(reply.url),
      http_status(reply.status),
      status_reason(StatusReason(reply)),
      description(QuoteReplyBody(reply.body)),
      retry_after_ms(reply.retry_after_ms) {
  ErrorBody parsed = ParseErrorBody(reply);
  domain = std::move(parsed.domain);
  server_code = std::move(parsed.server_code);
  debug_message = std::move(parsed.debug_message);
  what_ = "\n\tError Code: " + std::to_string(code) + "\n\tDomain: " + domain + "\n\tCode: " + server_code +
          "\n\tURL: " + url + "\n\tHTTP Status: " + std::to_string(http_status) + "\n\tBody: " + description +
          "\n\tDebug Message: " + debug_message;
}

NotImplementedException::NotImplementedException(const std::string& operation)
    : TavErrorException(TAV_ERROR_NOT_IMPLEMENTED, "") {
  own_what_ = "\n\tError Code: 8\n\tDescription: " + operation + " not implemented.";
}

namespace {

#define TAV_ABORT_TEXTS(X)                            \
  X(kCutOff, "request is aborted from client's side") \
  X(kRetryWait, "the request is aborted by client")   \
  X(kThread, "the call is aborted by the abort handle of its thread")

}  // namespace

const char* AbortText(AbortEnd end) {
  switch (end) {
#define TAV_ABORT_TEXT_CASE(name, text) \
  case AbortEnd::name:                  \
    return text;
    TAV_ABORT_TEXTS(TAV_ABORT_TEXT_CASE)
#undef TAV_ABORT_TEXT_CASE
    case AbortEnd::kNone:
      break;
  }
  return "";
}

// The text TavErrorException's constructor composes for code 12, fixed here so that the
// log line of an abort carried as a value costs no allocation.
const char* AbortWhat(AbortEnd end) {
  switch (end) {
#define TAV_ABORT_WHAT_CASE(name, text) \
  case AbortEnd::name:                  \
    return "\n\tError Code: 12\n\tDescription: " text;
    TAV_ABORT_TEXTS(TAV_ABORT_WHAT_CASE)
#undef TAV_ABORT_WHAT_CASE
    case AbortEnd::kNone:
      break;
  }
  return "";
}

TavErrorException AbortException(AbortEnd end) { return TavErrorException(TAV_ERROR_ABORTED, AbortText(end)); }

// The order matters: 401 and 403 must be caught before the test for anything above 399. So 403
// gives TAV_ERROR_CREDENTIALS, 404 TAV_ERROR_CLIENT_REQUEST and 503 TAV_ERROR_SERVER, while 302
// falls through to TAV_ERROR_BAD_RESPONSE.
int HttpStatusToCode(unsigned status) {
  if (status > 499) return TAV_ERROR_SERVER;
  if (status == 401 || status == 403) return TAV_ERROR_CREDENTIALS;
  if (status > 399) return TAV_ERROR_CLIENT_REQUEST;
  if (status >= 200 && status <= 299) return TAV_OK;
  return TAV_ERROR_BAD_RESPONSE;
}

void EnsureSuccess(const HttpReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return;
  throw TavErrorException(reply);
}

namespace {

// The member of an object's text; "" when it is missing, of another type or holds U+0000,
// which would cut the record's C string short. Reading an error body must not fail itself.
std::string TextOrEmpty(const picojson::value& object, const std::string& name) {
  const picojson::value& member = object.get(name);
  if (!member.is<std::string>()) return "";
  const std::string& text = member.get<std::string>();
  return text.find('\0') == std::string::npos ? text : "";
}

}  // namespace

ErrorBody ParseErrorBody(const HttpReply& reply) {
  ErrorBody result;
  bool json = false;
  for (const std::string& line : reply.headers) {
    if (line == "Content-Type: application/json") {
      json = true;
      break;
    }
  }
  if (!json) {
    // The status stands in for the server code: a 502 gives "502" and an empty domain, which
    // IsTransient then refuses to retry.
    result.server_code = std::to_string(static_cast<unsigned>(reply.status));
    return result;
  }
  if (reply.body.empty()) return result;
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(reply.body, root, error)) {
    Log(kLogError, "can't parse json '" + QuoteReplyBody(reply.body) + "': " + error);
    return result;
  }
  result.domain = TextOrEmpty(root, "domain");
  result.server_code = TextOrEmpty(root, "code");
  const picojson::value& debug = root.get("debug");
  // Looking up a key in picojson needs an object, so the type is checked before TextOrEmpty reads
  // inside.
  if (debug.is<picojson::object>()) result.debug_message = TextOrEmpty(debug, "msg");
  return result;
}

bool IsServiceDomain(const std::string& domain) { return domain == "AGENT_CORE" || domain == "ACCESS"; }

bool TimedOut(const std::exception& e) {
  if (const auto* failure = dynamic_cast<const TavErrorException*>(&e)) return failure->timed_out;
  if (const auto* transfer = dynamic_cast<const TransferException*>(&e)) return transfer->timed_out;
  return false;
}

namespace {

char* CopyOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Handed out when not even a record can be allocated; tav_error_free leaves it alone.
char no_memory_text[] = "Not enough memory";
tav_error_t no_memory_record{TAV_ERROR_NO_MEMORY, 0, no_memory_text, nullptr, nullptr, nullptr};

// Every record the library allocates: the public record first, so that a pointer to it is
// a pointer to the whole, and what the public layout has no room for after it.
struct LibraryRecord {
  tav_error_t record{};
  bool timed_out = false;
};

LibraryRecord* OfRecord(tav_error_t* error) { return reinterpret_cast<LibraryRecord*>(error); }

void FreeRecord(tav_error_t* error) {
  delete[] error->message;
  delete[] error->domain;
  delete[] error->server_code;
  delete[] error->debug_message;
  delete OfRecord(error);
}

struct RecordDeleter {
  void operator()(tav_error_t* error) const { FreeRecord(error); }
};
using OwnedRecord = std::unique_ptr<tav_error_t, RecordDeleter>;

// A new record with every field empty, or null.
tav_error_t* NewRecord() noexcept {
  auto* whole = new (std::nothrow) LibraryRecord;
  return whole != nullptr ? &whole->record : nullptr;
}

}  // namespace

tav_error_t* MakeError(int code) noexcept { return MakeError(code, CodeText(code)); }

tav_error_t* MakeError(int code, const char* message) noexcept {
  OwnedRecord error(NewRecord());
  if (!error) return &no_memory_record;
  error->code = code;
  const size_t size = std::strlen(message) + 1;
  error->message = new (std::nothrow) char[size];
  if (error->message == nullptr) return &no_memory_record;
  std::memcpy(error->message, message, size);
  return error.release();
}

tav_error_t* MakeError(int code, const std::string& message) noexcept { return MakeError(code, message.c_str()); }

tav_error_t* ErrorFromException(const TavErrorException& e) noexcept {
  OwnedRecord error(NewRecord());
  if (!error) return &no_memory_record;
  error->code = e.code;
  MarkTimedOut(error.get(), e.timed_out);
  if (IsServiceDomain(e.domain) && e.server_code == "AGENT_NOT_REGISTERED") error->code = TAV_ERROR_NOT_REGISTERED;
  error->http_status = e.http_status;
  try {
    error->message = CopyOrNull(e.description);
    error->domain = CopyOrNull(e.domain);
    error->server_code = CopyOrNull(e.server_code);
    error->debug_message = CopyOrNull(e.debug_message);
  } catch (const std::bad_alloc&) {
    return &no_memory_record;
  }
  return error.release();
}

tav_error_t* MarkTimedOut(tav_error_t* error, bool timed_out) noexcept {
  if (error != &no_memory_record) OfRecord(error)->timed_out = timed_out;
  return error;
}

}  // namespace tav

using namespace tav;  // the C exports below stay global and call into the library

extern "C" unsigned char tav_error_free(tav_error_t* error) {
  if (error == nullptr) return 0;
  if (error == &no_memory_record) return 1;
  FreeRecord(error);
  return 1;
}

extern "C" unsigned char tav_error_timed_out(const tav_error_t* error) {
  if (error == nullptr || error == &no_memory_record) return 0;
  return reinterpret_cast<const LibraryRecord*>(error)->timed_out ? 1 : 0;
}

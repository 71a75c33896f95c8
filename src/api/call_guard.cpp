#include "api/call_guard.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "api/http_request.h"
#include "api/log.h"

namespace tav {

namespace {

void LogFailure(FailureLog log, const char* what, const char* detail) {
  if (log == FailureLog::kLogged) Log(kLogError, what, detail);
}

}  // namespace

tav_error_t* RecordCurrentException(FailureLog log) noexcept {
  // The outer handler takes what a handler below throws: a record or a log line that
  // cannot be allocated once memory has run out.
  try {
    try {
      throw;
    } catch (const TavErrorException& e) {
      LogFailure(log, "tav error: ", e.what());
      return ErrorFromException(e);
    } catch (const CallerAbortException& e) {
      LogFailure(log, "tav error: ", e.what());
      return MakeError(TAV_ERROR_ABORTED, e.what());
    } catch (const std::bad_alloc& e) {
      LogFailure(log, "allocation has failed: ", e.what());
      return MakeError(TAV_ERROR_NO_MEMORY);
    } catch (const std::invalid_argument& e) {
      LogFailure(log, "internal error has occurred: ", e.what());
      return MakeError(TAV_ERROR_INVALID_ARGUMENT, e.what());
    } catch (const std::exception& e) {
      LogFailure(log, "internal error has occurred: ", e.what());
      // A transfer of the serverless client that failed on its own way out.
      return MarkTimedOut(MakeError(TAV_ERROR_INTERNAL, e.what()), TimedOut(e));
    }
  } catch (const std::bad_alloc&) {
    LogFailure(log, "allocation has failed", "");
    return MakeError(TAV_ERROR_NO_MEMORY);
  } catch (...) {
    LogFailure(log, "internal error has occurred", "");
    return MakeError(TAV_ERROR_INTERNAL);
  }
}

tav_error_t* RecordAbort(AbortEnd end, FailureLog log) noexcept {
  LogFailure(log, "tav error: ", AbortWhat(end));
  return MakeError(TAV_ERROR_ABORTED, AbortText(end));
}

tav_error_t* CheckRequestPath(std::string_view path) noexcept {
  try {
    const std::string fault = PathFault(path);
    return fault.empty() ? nullptr : MakeError(TAV_ERROR_INVALID_ARGUMENT, fault);
  } catch (const std::bad_alloc&) {
    return MakeError(TAV_ERROR_NO_MEMORY);
  }
}

void CopyStringOut(const std::string& value, char* buffer, unsigned size, unsigned* required) {
  *required = static_cast<unsigned>(value.size() + 1);
  // The needed size is already stored here, so the caller can retry: "abc" needs 4 bytes, and a
  // size of 3 fails.
  if (size < *required) throw TavErrorException(TAV_ERROR_BUFFER_TOO_SMALL, "");
  if (buffer == nullptr) throw TavErrorException(TAV_ERROR_NULL_POINTER, "");
  std::memcpy(buffer, value.c_str(), value.size() + 1);
}

}  // namespace tav

// The boundary between exports and operations: exceptions become error records here.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/error.h"

namespace tav {

// Whether a failure that reaches the frame also writes an error-level line. The
// configuration and proxy files' exports are quiet: a missing key is an ordinary answer.
enum class FailureLog { kLogged, kQuiet };

// The record of the exception being handled, with one error-level log line unless quiet.
// Call it only inside a catch block.
tav_error_t* RecordCurrentException(FailureLog log = FailureLog::kLogged) noexcept;

// The record of a call that an abort ended, carried up as a value: the same record and log
// line as its exception (AbortException) would give.
tav_error_t* RecordAbort(AbortEnd end, FailureLog log = FailureLog::kLogged) noexcept;

// Runs the operation; NULL on success, else the record of what escaped it. A template, so
// that nothing is allocated before the guard stands: wrapping the operation in a
// std::function could itself run out of memory.
template <typename Operation>
tav_error_t* RunGuarded(Operation&& operation, FailureLog log = FailureLog::kLogged) {
  try {
    operation();
    return nullptr;
  } catch (...) {
    return RecordCurrentException(log);
  }
}

// Hands a string out by the buffer/size/required convention; throws code 11 or 1.
void CopyStringOut(const std::string& value, char* buffer, unsigned size, unsigned* required);

// Argument checks of the exports: they return a record at once, without a log line.

// NULL for a request path a URL can carry, else the record of code 6 that names the
// offset of its first blank or control character (PathFault); code 2 when not even that
// message can be made.
tav_error_t* CheckRequestPath(std::string_view path) noexcept;

#define TAV_REQUIRE(pointer)                                            \
  do {                                                                  \
    if ((pointer) == nullptr) return MakeError(TAV_ERROR_NULL_POINTER); \
  } while (0)

}  // namespace tav

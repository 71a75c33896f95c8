// How the file-side exports report failures: they catch for themselves and log nothing.
#pragma once

#include <utility>

#include "api/call_guard.h"
#include "tav.h"

namespace tav {

// NULL when the operation returns; a ConfigParserException gives code 6, a library error
// its own record, any other std::exception code 7, each with its what() text.
tav_error_t* RecordConfigException() noexcept;  // inside a catch block only

template <typename Operation>
tav_error_t* RunConfigOperation(Operation&& operation) {
  return RunRecording(std::forward<Operation>(operation), &RecordConfigException);
}

}  // namespace tav

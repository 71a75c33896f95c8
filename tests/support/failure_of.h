// Runs a call that should fail and hands back what it threw, for tests that look at the
// exception's fields rather than at an error record.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "api/error.h"

namespace tav_test {

inline TavErrorException FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const TavErrorException& e) {
    return e;
  }
  ADD_FAILURE() << "the call did not fail";
  return TavErrorException(TAV_OK, "");
}

}  // namespace tav_test

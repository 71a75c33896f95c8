// Runs a call that should fail and hands back what it threw, for tests that look at the
// exception's fields rather than at an error record. A call that does not fail adds a test
// failure naming `context`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/error.h"

using namespace tav;

namespace tav_test {

inline TavErrorException FailureOf(const std::function<void()>& call, const std::string& context = "") {
  try {
    call();
  } catch (const TavErrorException& e) {
    return e;
  }
  ADD_FAILURE() << "the call did not fail " << context;
  return TavErrorException(TAV_OK, "");
}

// The same for an exception of another type: the text it carries, "" when the call did not fail.
template <typename Exception>
std::string FailureText(const std::function<void()>& call, const std::string& context = "") {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "the call did not fail " << context;
  return "";
}

}  // namespace tav_test

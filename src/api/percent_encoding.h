// Percent-encoding of values placed into URLs and form bodies.
#pragma once

#include <string>

namespace tav {

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") becomes
// "%XX", so that a value can neither end its field nor change the target it is put into.
std::string PercentEncode(const std::string& value);

}  // namespace tav

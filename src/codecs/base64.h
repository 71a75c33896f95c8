// Base64 as the wire needs it: the standard alphabet for what the library encodes,
// base64url for what it reads from tokens and key sets.
#pragma once

#include <string>

namespace tav {

// Standard alphabet with "=" padding.
std::string Base64Encode(const std::string& bytes);
// base64url with or without padding; text outside the alphabet, of an impossible length
// or with non-zero bits left over after the last byte throws std::runtime_error with the
// decoder's text.
std::string Base64UrlDecode(const std::string& text);

}  // namespace tav

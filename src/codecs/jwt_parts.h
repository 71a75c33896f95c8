// The three parts of a compact JWT, as the text holds them.
#pragma once

#include <string>

namespace tav {

// Header, payload and signature, each still base64url.
struct JwtParts {
  std::string header;
  std::string payload;
  std::string signature;
};

// False unless the text is three parts joined by exactly two dots.
bool SplitJwt(const std::string& text, JwtParts* parts);

}  // namespace tav

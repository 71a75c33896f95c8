/*
 * Cuts a compact JWT at its two dots, leaving the parts undecoded.
 */
#include "codecs/jwt_parts.h"

namespace tav {

bool SplitJwt(const std::string& text, JwtParts* parts) {
  const size_t first = text.find('.');
  const size_t second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
  // Returns before *parts is written; empty parts pass, so ".." splits into three empty strings.
  if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) return false;
  parts->header = text.substr(0, first);
  parts->payload = text.substr(first + 1, second - first - 1);
  parts->signature = text.substr(second + 1);
  return true;
}

}  // namespace tav

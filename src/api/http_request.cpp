#include "api/http_request.h"

#include "api/error.h"

namespace tav {

bool HasHeaderPrefix(const std::vector<std::string>& headers, const std::string& prefix) {
  for (const std::string& line : headers) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Two single-character finds, one memchr scan each: find_first_of would call memchr over the
// set for every character, which costs most on the longest line of a request, the bearer
// token's.
bool HasLineBreak(const std::string& text) {
  return text.find('\r') != std::string::npos || text.find('\n') != std::string::npos;
}

std::string PathFault(std::string_view path) {
  for (size_t offset = 0; offset < path.size(); ++offset) {
    const auto c = static_cast<unsigned char>(path[offset]);
    if (c <= 0x20 || c == 0x7f) return "path holds a blank or a control character at offset " + std::to_string(offset);
  }
  return "";
}

void RefuseLineBreak(const std::string& text, const char* what) {
  if (HasLineBreak(text))
    throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, std::string(what) + " can't contain a line break");
}

}  // namespace tav

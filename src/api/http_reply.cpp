#include "api/http_reply.h"

namespace tav {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Scanned by hand, with the results of searching the line for "(HTTP\/1\..) (\d{3}) (.*)":
// a regex matcher recurses per character and overflows the stack on a long line.
std::string StatusText(const HttpReply& reply) {
  if (reply.headers.empty()) return "";
  const std::string& line = reply.headers.front();
  static const std::string kVersion = "HTTP/1.";
  // "HTTP/1.", one character, a blank, three digits and a blank come before the reason.
  const size_t kReason = kVersion.size() + 6;
  for (size_t at = line.find(kVersion); at != std::string::npos && at + kReason <= line.size();
       at = line.find(kVersion, at + 1)) {
    const char* p = line.data() + at + kVersion.size();
    if (p[0] == '\n' || p[0] == '\r' || p[1] != ' ' || !IsDigit(p[2]) || !IsDigit(p[3]) || !IsDigit(p[4]) ||
        p[5] != ' ')
      continue;
    // Like ".*", the reason stops at a line terminator.
    const size_t start = at + kReason;
    const size_t end = line.find_first_of("\r\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return line;
}

}  // namespace tav

// The status line and the header enumeration of a response, against a regular expression
// and the header rule: the value starts after ": " and is never empty.
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "fuzz_support.h"
#include "tav.h"

using namespace tav;

namespace {

struct Header {
  std::string name;
  std::string value;
};

void Collect(const char* name, const char* value, void* user_data) {
  // Builds strings from both pointers, so the entries do not depend on the library's memory after
  // the callback returns.
  static_cast<std::vector<Header>*>(user_data)->push_back(Header{name, value});
}

// What searching the line for the status pattern gives; the matcher recurses per character,
// so only short lines are compared.
std::string ExpectedStatusText(const std::string& line) {
  // The search is not anchored, so the pattern may begin anywhere in the line. "HTTP/1.1 404 Not
  // Found" gives "Not Found", and a line without a match is returned whole.
  static const std::regex kStatus("(HTTP\\/1\\..) (\\d{3}) (.*)");
  std::smatch match;
  if (std::regex_search(line, match, kStatus)) return match[3];
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the buffer size offered to the library, 0 to 255; the rest supplies up to 16
  // header lines.
  const unsigned buffer_size = data[0];
  tav_http_response_t response;
  response.headers = tav_fuzz::SplitFields(data + 1, size - 1, 16);
  while (!response.headers.empty() && response.headers.back().empty()) response.headers.pop_back();

  const std::string text = StatusText(response);
  if (!response.headers.empty() && response.headers.front().size() <= 200) {
    FUZZ_CHECK(text == ExpectedStatusText(response.headers.front()), "status text differs from the pattern's");
  }
  // One byte more than the library is told of; the last 'x' must survive, which shows that nothing
  // was written past the end.
  std::vector<char> buffer(buffer_size + 1, 'x');
  unsigned required = 0;
  tav_error_t* error = tav_http_response_get_status_line(&response, buffer.data(), buffer_size, &required);
  if (text.empty()) {
    FUZZ_CHECK(error != nullptr && error->code == TAV_ERROR_BAD_RESPONSE, "an empty status line was copied");
  } else {
    // The required size counts the closing NUL: "Not Found" needs 10, so a buffer of 9 must be
    // refused and one of 10 accepted.
    FUZZ_CHECK(required == text.size() + 1, "wrong required size for the status line");
    if (buffer_size < required) {
      FUZZ_CHECK(error != nullptr && error->code == TAV_ERROR_BUFFER_TOO_SMALL, "a short buffer was accepted");
    } else {
      FUZZ_CHECK(error == nullptr, "the status line was not copied");
      // A NUL inside the text ends the copy early, so only the part before it is compared.
      const size_t copied = std::min(text.size(), std::strlen(text.c_str()));
      FUZZ_CHECK(std::memcmp(buffer.data(), text.data(), copied) == 0, "the status line was copied wrongly");
      // Everything after the copied part must be zero up to the offered size, not just one closing
      // NUL.
      for (size_t i = copied; i < buffer_size; ++i) FUZZ_CHECK(buffer[i] == '\0', "the buffer was not padded");
      FUZZ_CHECK(buffer[buffer_size] == 'x', "the status line was written past the buffer");
    }
  }
  tav_error_free(error);

  std::vector<Header> headers;
  error = tav_http_response_enum_headers(&response, &Collect, &headers);
  FUZZ_CHECK(error == nullptr, "header enumeration failed");
  // Walks the reported headers in step with the lines, which checks their order as well as their
  // content.
  size_t next = 0;
  for (const std::string& line : response.headers) {
    const size_t colon = line.find(':');
    // A line with no character at the value's position must not be reported: "A: " is skipped,
    // while "A: b" has its colon at 1 and its value at 3.
    if (colon == std::string::npos || colon + 2 >= line.size()) continue;
    FUZZ_CHECK(next < headers.size(), "a header line was not reported");
    // The callback receives C strings: a NUL ends each early.
    FUZZ_CHECK(headers[next].name == std::string(line.substr(0, colon).c_str()), "wrong header name");
    FUZZ_CHECK(headers[next].value == std::string(line.c_str() + colon + 2), "wrong header value");
    ++next;
  }
  // The loop shows that no header is missing; equal counts show that there is none too many.
  FUZZ_CHECK(next == headers.size(), "a line that is no header was reported");
  return 0;
}

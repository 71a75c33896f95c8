// The verbose trace: every line whose header name ends in "authorization" or "cookie", in any
// case and with blanks around it, shows "<redacted>" instead of its value; a received line that
// continues a folded header shows "<redacted>" alone; every other line is shown as it came.
#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "transport/verbose_output.h"

using namespace tav;

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ExpectedLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  const std::string name = line.substr(0, colon);
  std::string key;
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  if (!EndsWith(key, "authorization") && !EndsWith(key, "cookie")) return line;
  const std::string ending = EndsWith(line, "\r\n") ? "\r\n" : EndsWith(line, "\n") ? "\n" : "";
  return name + ": <redacted>" + ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const curl_infotype types[] = {CURLINFO_TEXT, CURLINFO_HEADER_IN, CURLINFO_HEADER_OUT, CURLINFO_DATA_IN,
                                 CURLINFO_DATA_OUT};
  const curl_infotype type = types[data[0] % 5];
  std::string expected;
  switch (type) {
    case CURLINFO_TEXT:
      expected = "* " + text;
      break;
    case CURLINFO_HEADER_IN:
      if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) {
        const std::string ending = EndsWith(text, "\r\n") ? "\r\n" : EndsWith(text, "\n") ? "\n" : "";
        expected = "< \t<redacted>" + ending;
      } else {
        expected = "< " + ExpectedLine(text);
      }
      break;
    case CURLINFO_HEADER_OUT:
      for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        expected += "> " + ExpectedLine(text.substr(start, stop - start));
        start = stop;
      }
      break;
    default:
      break;
  }
  FUZZ_CHECK(TraceText(type, text) == expected, "the trace differs from the redaction rule");
  return 0;
}

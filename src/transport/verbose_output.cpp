#include "transport/verbose_output.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace tav {

namespace {

int Trace(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*user*/) {
  try {
    const std::string text = TraceText(type, std::string(data, size));
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (const std::exception&) {
    // A trace line that cannot be built must not fail the exchange.
  }
  return 0;
}

}  // namespace

std::string TraceText(curl_infotype type, const std::string& data) {
  switch (type) {
    case CURLINFO_TEXT:
      return "* " + data;
    case CURLINFO_HEADER_IN:
      // A received line that starts with a blank continues the header before it (an old
      // folded header), whose name this call cannot see: it may be part of a credential.
      if (!data.empty() && (data[0] == ' ' || data[0] == '\t')) return "< " + RedactedContinuation(data);
      return "< " + RedactHeaderLine(data);
    case CURLINFO_HEADER_OUT: {
      // The whole block of request lines comes at once.
      std::string text;
      for (size_t start = 0; start < data.size();) {
        size_t end = data.find('\n', start);
        end = end == std::string::npos ? data.size() : end + 1;
        text += "> " + RedactHeaderLine(data.substr(start, end - start));
        start = end;
      }
      return text;
    }
    default:
      return "";  // bodies are not traced
  }
}

void SetRedactedVerboseOutput(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Trace);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

namespace {

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

// Credentials travel in more lines than the two standard ones: the forwarded credentials of a
// registration, other "...Authorization" lines, and cookies. A name padded with blanks counts.
bool IsCredentialHeader(const std::string& name) {
  const size_t first = name.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string trimmed = name.substr(first, name.find_last_not_of(" \t") + 1 - first);
  return EndsWithNoCase(trimmed, "authorization") || EndsWithNoCase(trimmed, "cookie");
}

}  // namespace

namespace {

std::string LineEnding(const std::string& line) {
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return "\r\n";
  return !line.empty() && line.back() == '\n' ? "\n" : "";
}

}  // namespace

std::string RedactedContinuation(const std::string& line) { return "\t<redacted>" + LineEnding(line); }

std::string RedactHeaderLine(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  std::string name = line.substr(0, colon);
  if (!IsCredentialHeader(name)) return line;
  return name + ": <redacted>" + LineEnding(line);
}

}  // namespace tav

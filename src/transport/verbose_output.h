// libcurl's verbose trace of an exchange, with credentials blanked out.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tav {

// Turns on the trace on standard error: "* " for libcurl's notes, "> " for each header
// line sent, "< " for each one received. Credential values never appear in it.
void SetRedactedVerboseOutput(CURL* handle);

// What the trace shows for one call of libcurl's debug callback: the prefixed text, with
// every credential header redacted line by line, and every received continuation line (one
// that starts with a blank) redacted whole; "" for bodies.
std::string TraceText(curl_infotype type, const std::string& data);

// A continuation line as the trace shows it: a tab, "<redacted>" and the line's own ending.
std::string RedactedContinuation(const std::string& line);

// The header line with its value replaced when its name, without case and surrounding blanks,
// ends in "authorization" (Authorization, Proxy-Authorization, X-Forward-Authorization, ...)
// or in "cookie" (Cookie, Set-Cookie).
std::string RedactHeaderLine(const std::string& line);

}  // namespace tav

// libcurl's verbose trace of an exchange, with credentials blanked out.
#pragma once

#include <curl/curl.h>

#include <string>

// Turns on the trace on standard error: "* " for libcurl's notes, "> " for each header
// line sent, "< " for each one received. Credential values never appear in it.
void SetRedactedVerboseOutput(CURL* handle);

// The header line with its value replaced when its name, without case and surrounding blanks,
// ends in "authorization" (Authorization, Proxy-Authorization, X-Forward-Authorization, ...)
// or in "cookie" (Cookie, Set-Cookie).
std::string RedactHeaderLine(const std::string& line);

// libcurl's verbose trace of an exchange, with credentials blanked out.
#pragma once

#include <curl/curl.h>

#include <string>

// Turns on the trace on standard error: "* " for libcurl's notes, "> " for each header
// line sent, "< " for each one received. Authorization values never appear in it.
void SetRedactedVerboseOutput(CURL* handle);

// The header line with the value of an Authorization or Proxy-Authorization line replaced.
std::string RedactHeaderLine(const std::string& line);

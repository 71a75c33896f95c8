// Failures of malformed server replies. Their messages quote the body, but never the
// value of a secret member.
#pragma once

#include <string>

#include "api/error.h"

// The body itself when it holds no secret member; otherwise the body with each secret
// member's value replaced by "***". A body that does not parse has the string values of its
// secret members masked by a scan and is cut to a short prefix.
std::string QuoteReplyBody(const std::string& body);

// Code 4, "can't parse json '<body>': <parser error>".
TavErrorException UnparsableReply(const std::string& body, const std::string& parser_error);

// Code 4, "can't find " + what + " json '<body>'", where what names the member, for
// example "'client_id' field in 'oauth'".
TavErrorException MissingReplyMember(const std::string& what, const std::string& body);

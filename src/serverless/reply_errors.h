// Failures of malformed server replies. Their messages quote the body as QuoteReplyBody
// gives it, never the value of a secret member.
#pragma once

#include <string>

#include "api/error.h"
#include "api/secret_text.h"

namespace tav {

// Code 4, "can't parse json '<body>': <parser error>".
TavErrorException UnparsableReply(const std::string& body, const std::string& parser_error);

// Code 4, "can't find " + what + " json '<body>'", where what names the member, for
// example "'client_id' field in 'oauth'".
TavErrorException MissingReplyMember(const std::string& what, const std::string& body);

}  // namespace tav

#include "serverless/reply_errors.h"

namespace tav {

TavErrorException UnparsableReply(const std::string& body, const std::string& parser_error) {
  // The parser's text tells only where it stopped, never the text from there on.
  return TavErrorException(TAV_ERROR_BAD_RESPONSE, "can't parse json '" + QuoteReplyBody(body) + "': " + parser_error);
}

TavErrorException MissingReplyMember(const std::string& what, const std::string& body) {
  return TavErrorException(TAV_ERROR_BAD_RESPONSE, "can't find " + what + " json '" + QuoteReplyBody(body) + "'");
}

}  // namespace tav

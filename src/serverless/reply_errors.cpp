#include "serverless/reply_errors.h"

#include "api/json.h"
#include "api/secret_text.h"

namespace {

// Enough to recognise a reply in a message.
const size_t kUnparsedQuoteLimit = 256;

// True when something was masked.
bool MaskSecrets(picojson::value& value) {
  bool masked = false;
  if (value.is<picojson::object>()) {
    for (auto& member : value.get<picojson::object>()) {
      if (IsSecretMember(member.first)) {
        member.second = picojson::value("***");
        masked = true;
      } else {
        masked = MaskSecrets(member.second) || masked;
      }
    }
  } else if (value.is<picojson::array>()) {
    for (picojson::value& element : value.get<picojson::array>()) masked = MaskSecrets(element) || masked;
  }
  return masked;
}

std::string CutToLimit(const std::string& text) {
  if (text.size() <= kUnparsedQuoteLimit) return text;
  return text.substr(0, kUnparsedQuoteLimit) + "...";
}

}  // namespace

std::string QuoteReplyBody(const std::string& body) {
  picojson::value root;
  if (!picojson::parse(root, body).empty()) return CutToLimit(MaskSecretValues(body));
  return MaskSecrets(root) ? ToJson(root) : body;
}

TavErrorException UnparsableReply(const std::string& body, const std::string& parser_error) {
  // The parser's text repeats the rest of the line it stopped in, so it is masked and cut too.
  return TavErrorException(TAV_ERROR_BAD_RESPONSE, "can't parse json '" + QuoteReplyBody(body) +
                                                       "': " + CutToLimit(MaskSecretValues(parser_error)));
}

TavErrorException MissingReplyMember(const std::string& what, const std::string& body) {
  return TavErrorException(TAV_ERROR_BAD_RESPONSE, "can't find " + what + " json '" + QuoteReplyBody(body) + "'");
}

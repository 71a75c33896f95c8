#include "serverless/reply_errors.h"

#include <set>

#include "api/json.h"

namespace {

// Enough to recognise a reply; short enough to keep most of a broken secret out of a message.
const size_t kUnparsedQuoteLimit = 256;

bool IsSecretMember(const std::string& name) {
  static const std::set<std::string> kSecretMembers = {
      "access_token", "refresh_token", "id_token", "client_secret", "secret", "password", "private_key", "token",
  };
  return kSecretMembers.count(name) != 0;
}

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
  if (!picojson::parse(root, body).empty()) return CutToLimit(body);
  return MaskSecrets(root) ? ToJson(root) : body;
}

TavErrorException UnparsableReply(const std::string& body, const std::string& parser_error) {
  // The parser's text repeats the rest of the line it stopped in, so it is cut as well.
  return TavErrorException(TAV_ERROR_BAD_RESPONSE,
                           "can't parse json '" + QuoteReplyBody(body) + "': " + CutToLimit(parser_error));
}

TavErrorException MissingReplyMember(const std::string& what, const std::string& body) {
  return TavErrorException(TAV_ERROR_BAD_RESPONSE, "can't find " + what + " json '" + QuoteReplyBody(body) + "'");
}

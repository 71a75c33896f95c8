#include "client/tav_client.h"

namespace tav {

AbortEnd TavClient::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                                  unsigned char report_errors) {
  RoundtripSteps steps;
  steps.authorization_line = [this] { return BearerLine(TokenToSend()); };
  steps.exchange = [this, request](const std::vector<std::string>& added) {
    return connection_->Exchange(*request, added);
  };
  Exchanged ended = CallerRoundtrip(*request, report_errors != 0, steps);
  if (ended.aborted == AbortEnd::kNone) *response = new HttpReply(std::move(ended.reply));
  return ended.aborted;
}

}  // namespace tav

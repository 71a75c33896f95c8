#include "client/tav_client.h"

namespace tav {

void TavClient::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                              unsigned char report_errors) {
  RoundtripSteps steps;
  steps.authorization_line = [this] { return BearerLine(TokenToSend()); };
  steps.exchange = [this, request](const std::vector<std::string>& added) {
    return added.empty() ? connection_->PerformRaw(*request) : connection_->PerformRaw(*request, added);
  };
  *response = new HttpReply(CallerRoundtrip(*request, report_errors != 0, steps));
}

}  // namespace tav

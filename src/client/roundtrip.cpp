#include <optional>

#include "api/log.h"
#include "client/tav_client.h"

void TavClient::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                              unsigned char report_errors) {
  const bool add_auth = !HasHeaderPrefix(request->headers, "Authorization:");
  const bool add_expect =
      (request->method == "PUT" || request->method == "POST") && !HasHeaderPrefix(request->headers, "Expect:");
  // The reply of the latest attempt; empty when that attempt got none.
  std::optional<HttpReply> kept;
  auto attempt = [&] {
    kept.reset();
    if (add_auth || add_expect) {
      TavRequest copy = *request;
      if (add_auth) {
        Log(kLogDebug, "auth header is not present and will be added automatically");
        copy.headers.push_back(BearerLine(GetAccessToken()));
      }
      if (add_expect) {
        Log(kLogDebug, "Expect header has to be present and will be added automatically");
        // An empty Expect keeps the HTTP library from waiting for a 100-continue.
        copy.headers.push_back("Expect: ");
      }
      kept = connection_->PerformRaw(copy);
    } else {
      kept = connection_->PerformRaw(*request);
    }
    EnsureSuccess(*kept);
  };
  try {
    RunWithRetries(attempt, SelectRetryPolicy(request));
  } catch (const TavErrorException& e) {
    // A failure without a reply of the request's own (the link, a reconnection) is no
    // answer that could be handed out.
    if (e.http_status == 0 || !kept) throw;
    if (report_errors != 0 && e.http_status != 401 && IsServiceDomain(e.domain)) throw;
  }
  *response = new HttpReply(std::move(*kept));
}

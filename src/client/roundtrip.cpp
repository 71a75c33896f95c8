#include <optional>
#include <string>
#include <vector>

#include "api/log.h"
#include "client/tav_client.h"

namespace tav {

void TavClient::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                              unsigned char report_errors) {
  const bool add_auth = !HasHeaderPrefix(request->headers, "Authorization:");
  const bool add_expect =
      (request->method == "PUT" || request->method == "POST") && !HasHeaderPrefix(request->headers, "Expect:");
  // The reply of the latest attempt that got one; a later attempt without a reply keeps it.
  std::optional<HttpReply> kept;
  // The lines the library adds go after the caller's without a copy of the request, whose
  // body may be large.
  std::vector<std::string> added;
  auto attempt = [&] {
    if (add_auth || add_expect) {
      added.clear();
      if (add_auth) {
        Log(kLogDebug, "auth header is not present and will be added automatically");
        added.push_back(BearerLine(GetAccessToken()));
      }
      if (add_expect) {
        Log(kLogDebug, "Expect header has to be present and will be added automatically");
        // An empty Expect keeps the HTTP library from waiting for a 100-continue.
        added.push_back("Expect: ");
      }
      kept = connection_->PerformRaw(*request, added);
    } else {
      kept = connection_->PerformRaw(*request);
    }
    EnsureSuccess(*kept);
  };
  try {
    RunWithRetries(attempt, SelectRetryPolicy(request));
  } catch (const TavErrorException& e) {
    // Only a call that never got a reply of the request's own fails; an abort ends it
    // whatever an earlier attempt got.
    if (!kept || e.code == TAV_ERROR_ABORTED) throw;
    if (report_errors != 0) {
      // When the last failure got no reply (the link, a reconnection), the reply handed out
      // is the one judged.
      const TavErrorException failure = e.http_status != 0 ? e : TavErrorException(*kept);
      if (failure.http_status != 401 && IsServiceDomain(failure.domain)) throw failure;
    }
  }
  *response = new HttpReply(std::move(*kept));
}

}  // namespace tav

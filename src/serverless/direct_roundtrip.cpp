// The caller's own requests to the management server.
#include <optional>

#include "api/log.h"
#include "serverless/tav_client_direct.h"
#include "transport/connection.h"

namespace tav {

bool IsServiceDomainError(const TavErrorException& e) { return e.http_status != 401 && IsServiceDomain(e.domain); }

void TavClientDirect::RunWithRetries(const std::function<void()>& operation, const RetryPolicy*) {
  try {
    operation();
    return;
  } catch (const TavErrorException& e) {
    if (e.http_status != 401) throw;
    Log(kLogWarning, std::string("failed to perform request: Unauthorized (401). ") + e.what());
    Log(kLogWarning, "refreshing token and try one more time...");
  }
  RefreshToken();
  operation();
}

void TavClientDirect::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                                    unsigned char report_errors) {
  // Refused before anything is sent, the token request included.
  for (const std::string& line : request->headers) {
    if (HasLineBreak(line)) {
      throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "header line can't contain a line break");
    }
  }
  const std::string server = ReadUnderLock([this]() REQUIRES(lock_) { return registration_.server; });
  if (server.empty()) throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "velnor is not registered");

  const bool add_auth = !HasHeaderPrefix(request->headers, "Authorization:");
  const bool add_expect =
      (request->method == "PUT" || request->method == "POST") && !HasHeaderPrefix(request->headers, "Expect:");
  const std::string url = JoinUrl(server, request->path);
  const uint64_t timeout_ms = request->timeout_ms > 0 ? static_cast<uint64_t>(request->timeout_ms) : 0;
  // The reply of the latest attempt that got one; a later attempt without a reply keeps it.
  std::optional<HttpReply> kept;
  auto attempt = [&] {
    std::vector<std::string> lines = request->headers;
    if (add_auth) {
      std::string token = GetAccessToken();
      if (token.empty()) token = RefreshToken();
      lines.push_back("Authorization: " + token);
    }
    // An empty Expect keeps libcurl from waiting for a 100-continue.
    if (add_expect) lines.push_back("Expect: ");
    kept = CallerExchange(request->method, url, lines, request->body, timeout_ms, request->streams);
    EnsureSuccess(*kept);
  };
  try {
    RunWithRetries(attempt, SelectRetryPolicy(request));
  } catch (const TavErrorException& e) {
    // Only a call that never got a reply of its own fails. A later failure without a reply
    // (a malformed token reply after a 401) leaves that 401, which is no service error.
    if (!kept) throw;
    if (report_errors != 0 && e.http_status != 0 && IsServiceDomainError(e)) throw;
  } catch (const Curl::Exception&) {
    // The exchange after the token refresh got no reply: the 401 before it is the answer.
    if (!kept) throw;
  }
  *response = new HttpReply(std::move(*kept));
}

}  // namespace tav

// The caller's own requests to the management server.
#include "serverless/tav_client_direct.h"
#include "transport/connection.h"

namespace tav {

AbortEnd TavClientDirect::RunAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy*) {
  // The client's own token goes to the management server itself: any 401 says that the
  // server no longer accepts it.
  return RefreshOnceAfter401(attempt, attempt, RefreshOn::kAny401);
}

AbortEnd TavClientDirect::HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                                        unsigned char report_errors) {
  // Refused before anything is sent, the token request included.
  for (const std::string& line : request->headers) RefuseLineBreak(line, "header line");
  const std::string server = ReadUnderLock([this]() REQUIRES(lock_) { return registration_.server; });
  if (server.empty()) throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "velnor is not registered");

  const std::string url = JoinUrl(server, request->path);
  const uint64_t timeout_ms = request->timeout_ms > 0 ? static_cast<uint64_t>(request->timeout_ms) : 0;
  RoundtripSteps steps;
  steps.authorization_line = [this] {
    std::string token = TokenToSend();
    if (token.empty()) token = RefreshToken();
    return "Authorization: " + token;
  };
  steps.exchange = [&](const std::vector<std::string>& added) {
    std::vector<std::string> lines = request->headers;
    lines.insert(lines.end(), added.begin(), added.end());
    return Exchanged{CallerExchange(request->method, url, lines, request->body, timeout_ms, request->streams),
                     AbortEnd::kNone};
  };
  // libcurl failed to exchange (a certificate that does not verify included): after a 401
  // and a token refresh, that 401 is the answer; without a reply, a failed connection, as
  // the registration reports it too.
  steps.got_no_reply = [](const std::exception& e) { return dynamic_cast<const Curl::Exception*>(&e) != nullptr; };
  Exchanged ended = CallerRoundtrip(*request, report_errors != 0, steps);
  if (ended.aborted == AbortEnd::kNone) *response = new HttpReply(std::move(ended.reply));
  return ended.aborted;
}

}  // namespace tav

// The caller's round trip and the token refresh after a 401, the same for both clients.
#include <optional>

#include "api/client.h"
#include "api/error.h"
#include "api/log.h"

namespace tav {

Exchanged Client::CallerRoundtrip(const TavRequest& request, bool report_errors, const RoundtripSteps& steps) {
  const bool add_auth = !HasHeaderPrefix(request.headers, "Authorization:");
  const bool add_expect =
      (request.method == "PUT" || request.method == "POST") && !HasHeaderPrefix(request.headers, "Expect:");
  // The reply of the latest attempt that got one; a later attempt without a reply keeps it.
  std::optional<HttpReply> kept;
  // The lines the library adds go after the caller's without a copy of the request, whose
  // body may be large.
  std::vector<std::string> added;
  auto attempt = [&] {
    added.clear();
    if (add_auth) {
      Log(kLogDebug, "auth header is not present and will be added automatically");
      added.push_back(steps.authorization_line());
    }
    if (add_expect) {
      Log(kLogDebug, "Expect header has to be present and will be added automatically");
      // An empty Expect keeps the HTTP library from waiting for a 100-continue.
      added.push_back("Expect: ");
    }
    Exchanged exchanged = steps.exchange(added);
    if (exchanged.aborted != AbortEnd::kNone) return exchanged.aborted;
    kept = std::move(exchanged.reply);
    EnsureSuccess(*kept);
    return AbortEnd::kNone;
  };
  try {
    // An abort ends the call whatever an earlier attempt got.
    const AbortEnd aborted = RunAttempts(attempt, SelectRetryPolicy(&request));
    if (aborted != AbortEnd::kNone) return {HttpReply(), aborted};
  } catch (const TavErrorException& e) {
    // Only a call that never got a reply of the request's own fails; an abort ends it
    // whatever an earlier attempt got.
    if (!kept || e.code == TAV_ERROR_ABORTED) throw;
    if (report_errors) {
      // When the last failure got no reply (the link, a reconnection, a malformed token
      // reply after a 401), the reply handed out is the one judged.
      const TavErrorException failure = e.http_status != 0 ? e : TavErrorException(*kept);
      if (failure.http_status != 401 && IsServiceDomain(failure.domain)) throw failure;
    }
  } catch (const std::exception& e) {
    if (!steps.got_no_reply || !steps.got_no_reply(e)) throw;
    // Without an earlier reply it is a failed connection, as the service-backed client
    // reports it.
    if (!kept) {
      TavErrorException failure(TAV_ERROR_CONNECTION, e.what());
      failure.timed_out = TimedOut(e);
      throw failure;
    }
  }
  return {std::move(*kept), AbortEnd::kNone};
}

void Client::RunWithRetries(const std::function<void()>& operation, const RetryPolicy* policy) {
  const AbortEnd aborted = RunAttempts(
      [&operation] {
        operation();
        return AbortEnd::kNone;
      },
      policy);
  if (aborted != AbortEnd::kNone) throw AbortException(aborted);
}

AbortEnd Client::RefreshOnceAfter401(const std::function<AbortEnd()>& attempts,
                                     const std::function<AbortEnd()>& operation, RefreshOn refresh_on) {
  try {
    return attempts();
  } catch (const TavErrorException& e) {
    if (!RefreshesToken(e, refresh_on)) throw;
    Log(kLogWarning, "failed to perform request: Unauthorized (401). ", e.what());
  }
  Log(kLogWarning, "refreshing token and try one more time...");
  RefreshToken();
  return operation();
}

}  // namespace tav

// The option steps and receiving callbacks that both transports install on their libcurl
// handles.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/http_request.h"

namespace tav {

class StreamedBodies;

// Throws Curl::Exception naming `step` when `code` is not CURLE_OK.
void CheckCurlCode(CURLcode code, const std::string& step);
// The same for a fixed step text, which then costs nothing when the call succeeds.
void CheckCurlCode(CURLcode code, const char* step);
// What libcurl's receiving callbacks fill during one exchange. No exception may unwind
// through libcurl's C frames: a callback that fails (out of memory) keeps its exception here
// and stops the transfer, and RethrowFailure throws it once curl_easy_perform has returned.
struct ResponseReceiver {
  ResponseReceiver(std::string& body_text, std::vector<std::string>& header_lines)
      : body(body_text), lines(header_lines) {}
  // Throws the exception a callback kept, if any.
  void RethrowFailure() const;

  std::string& body;
  std::vector<std::string>& lines;
  std::exception_ptr failure;
  CURL* curl = nullptr;  // set by SetResponseBodyReceiver, for the announced length
  // The caller's streams of the exchange, when its request has them: the body of a 2xx
  // reply goes to its sink instead of into `body`, and their failures are rethrown too.
  StreamedBodies* streams = nullptr;
};
// Empties receiver.body and makes libcurl append the response body to it, in room made at
// once for the length the reply announces (up to 64 MB).
void SetResponseBodyReceiver(CURL* handle, ResponseReceiver& receiver);
// Empties receiver.lines and makes libcurl append every header line to it.
void SetResponseHeadersReceiver(CURL* handle, ResponseReceiver& receiver);
void SetProgressCallback(CURL* handle, const TavRequest& request);
// libcurl's transfer-info callback for a request with a progress callback of its own.
int ProgressTrampoline(void* request, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                       curl_off_t uploaded);

// Limits the handle to http and https, for the transfer and for redirects, so that no
// address can make libcurl read a file or speak another protocol. Checked as
// step + "::setopt::CURLOPT_PROTOCOLS_STR" (and ..._REDIR_PROTOCOLS_STR).
void AllowOnlyWebProtocols(CURL* handle, const std::string& step);

// Keeps libcurl from touching signal dispositions: without it every transfer sets SIGPIPE
// to ignored and restores it afterwards, process-wide, so that overlapping transfers on
// other threads can restore each other's saved value and leave the host with one it never
// chose. Its sends use MSG_NOSIGNAL, the TLS ones included, so no write raises SIGPIPE.
// Checked as step + "::setopt::CURLOPT_NOSIGNAL".
void SetNoSignal(CURL* handle, const std::string& step);

// curl_easy_reset, then the defaults that a reset which ran out of memory leaves unset set
// again, checked: a handle reused after such a reset would hang instead of failing.
void ResetHandle(CURL* handle);

// A libcurl header list that frees itself. A line holding CR or LF throws code 6: it would
// add lines of its own to the request.
class HeaderList {
 public:
  void Append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_{nullptr, curl_slist_free_all};
};

}  // namespace tav

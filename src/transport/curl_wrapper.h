// libcurl easy-handle wrapper used by the serverless client, and the option steps that
// both transports share.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "api/http_request.h"

class Curl {
 public:
  class Exception : public std::exception {
   public:
    Exception(CURLcode code, const std::string& step);
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    std::string what_;
  };

  Curl(bool verify_host, bool verify_peer);
  virtual ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  void SetProxy(const std::string& proxy);
  std::string Escape(const std::string& text);
  // One exchange; timeout_ms 0 applies the time-out setting. The status is not judged.
  // A header line holding CR or LF throws code 6 before anything is sent.
  HttpReply Perform(const std::string& method, const std::string& url, const std::vector<std::string>& lines,
                    const std::string& body, uint64_t timeout_ms);

 private:
  CURL* handle_;
  bool verify_host_;
  bool verify_peer_;
  std::string proxy_;
};

void CheckCurlCode(CURLcode code, const std::string& step);
// The same for a fixed step text, which then costs nothing when the call succeeds.
void CheckCurlCode(CURLcode code, const char* step);
// What libcurl's receiving callbacks fill during one exchange. No exception may unwind
// through libcurl's C frames: a callback that fails (out of memory) keeps its exception here
// and stops the transfer, and RethrowFailure throws it once curl_easy_perform has returned.
struct ResponseReceiver {
  ResponseReceiver(std::string& body, std::vector<std::string>& lines) : body(body), lines(lines) {}
  // Throws the exception a callback kept, if any.
  void RethrowFailure() const;

  std::string& body;
  std::vector<std::string>& lines;
  std::exception_ptr failure;
};
// Empties receiver.body and makes libcurl append the response body to it.
void SetResponseBodyReceiver(CURL* handle, ResponseReceiver& receiver);
// Empties receiver.lines and makes libcurl append every header line to it.
void SetResponseHeadersReceiver(CURL* handle, ResponseReceiver& receiver);
void SetProgressCallback(CURL* handle, const TavRequest& request);
// libcurl's transfer-info callback for a request with a progress callback of its own.
int ProgressTrampoline(void* request, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                       curl_off_t uploaded);
// Only the header names that say nothing secret; Authorization shows its length alone.
std::string PrintHeaders(const std::vector<std::string>& lines);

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

// A libcurl header list that frees itself. A line holding CR or LF throws code 6: it would
// add lines of its own to the request.
class HeaderList {
 public:
  void Append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_{nullptr, curl_slist_free_all};
};

// libcurl easy-handle wrapper used by the serverless client.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "api/error.h"
#include "api/http_reply.h"
#include "api/http_request.h"
#include "transport/curl_options.h"
#include "transport/socket_tracker.h"

namespace tav {

class Curl {
 public:
  class Exception : public TransferException {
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
  // A header line holding CR or LF throws code 6 before anything is sent. A body source in
  // `streams` is sent in place of `body`, and a 2xx reply's body goes to its sink.
  HttpReply Perform(const std::string& method, const std::string& url, const std::vector<std::string>& lines,
                    const std::string& body, uint64_t timeout_ms, const BodyStreams& streams = BodyStreams());

 private:
  // Declared first: libcurl closes the connections it keeps through it when the handle is
  // cleaned up.
  SocketTracker sockets_;
  CURL* handle_;
  bool verify_host_;
  bool verify_peer_;
  std::string proxy_;
};

// Only the header names that say nothing secret; Authorization shows its length alone.
std::string PrintHeaders(const std::vector<std::string>& lines);

}  // namespace tav

// Raw libcurl with the options an agent exchange sets, on a reused handle: configured once,
// or reset and configured again before every exchange as the connection does. The yardstick
// of the transport benchmarks.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "transport/curl_options.h"

class RawExchange {
 public:
  // An empty socket_path goes over TCP to the URL's host. The extra lines come before the
  // User-Agent line, as the caller's lines do in the library's requests.
  RawExchange(const std::string& url, const std::string& socket_path, bool reset_each_time,
              const std::vector<std::string>& extra_lines = {})
      : curl_(curl_easy_init()), url_(url), socket_path_(socket_path), reset_each_time_(reset_each_time) {
    for (const std::string& line : extra_lines) headers_.Append(line);
    headers_.Append("User-Agent: tav-c/1.0");
    Configure();
  }
  ~RawExchange() { curl_easy_cleanup(curl_); }
  RawExchange(const RawExchange&) = delete;
  RawExchange& operator=(const RawExchange&) = delete;

  // The status, 0 when the exchange failed.
  long Perform() {
    if (reset_each_time_) {
      curl_easy_reset(curl_);
      Configure();
    }
    body_.clear();
    lines_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // A POST of body instead of a GET from now on.
  void SetUpload(const std::string& body) {
    upload_ = &body;
    Configure();
  }
  const std::string& body() const { return body_; }
  // Gives the body's room back, so that the next reply is received into a fresh string.
  void DropBody() { std::string().swap(body_); }

 private:
  void Configure() {
    if (upload_ != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POST, 1L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, upload_->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1");
    if (!socket_path_.empty()) curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 0L);
    tav::SetNoSignal(curl_, "bench");
    tav::AllowOnlyWebProtocols(curl_, "bench");
    tav::SetResponseBodyReceiver(curl_, receiver_);
    tav::SetResponseHeadersReceiver(curl_, receiver_);
  }

  CURL* curl_;
  std::string url_;
  std::string socket_path_;
  bool reset_each_time_;
  const std::string* upload_ = nullptr;
  tav::HeaderList headers_;
  char error_[CURL_ERROR_SIZE + 1] = {};
  std::string body_;
  std::vector<std::string> lines_;
  tav::ResponseReceiver receiver_{body_, lines_};
};

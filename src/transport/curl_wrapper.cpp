// The serverless client's handle to remote servers, with its exchange log.
#include "transport/curl_wrapper.h"

#include <new>
#include <stdexcept>

#include "api/call_abort.h"
#include "api/log.h"
#include "api/settings.h"
#include "transport/body_streams.h"

namespace tav {

Curl::Exception::Exception(CURLcode code, const std::string& step) : what_(step + ": " + curl_easy_strerror(code)) {
  timed_out = code == CURLE_OPERATION_TIMEDOUT;
}

Curl::Curl(bool verify_host, bool verify_peer)
    : handle_(curl_easy_init()), verify_host_(verify_host), verify_peer_(verify_peer) {
  // curl_easy_init fails only when it runs out of memory.
  if (handle_ == nullptr) throw std::bad_alloc();
  // Even a handle that never runs a transfer would touch SIGPIPE when cleaned up.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

Curl::~Curl() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

void Curl::SetProxy(const std::string& proxy) {
  // Kept as well as set, because Perform resets the handle and applies the proxy again from this
  // copy. While it is empty, libcurl uses no proxy even if the environment names one.
  proxy_ = proxy;
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_PROXY, proxy_.c_str()), "Perform::setopt::CURLOPT_PROXY");
}

// Everything but letters, digits and "-._~" is percent-encoded, so "a b/c" becomes "a%20b%2Fc":
// pass one URL component, not a whole URL.
std::string Curl::Escape(const std::string& text) {
  // Freed also when the copy below runs out of memory.
  const std::unique_ptr<char, void (*)(void*)> escaped(curl_easy_escape(handle_, text.c_str(), 0), &curl_free);
  // Length 0 has libcurl measure the text, so only running out of memory fails here.
  if (!escaped) throw std::bad_alloc();
  return std::string(escaped.get());
}

HttpReply Curl::Perform(const std::string& method, const std::string& url, const std::vector<std::string>& lines,
                        const std::string& body, uint64_t timeout_ms, const BodyStreams& streams) {
  HeaderList header_list;
  for (const std::string& line : lines) header_list.Append(line);

  ResetHandle(handle_);
  SetNoSignal(handle_, "Perform");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list.get()),
                "Perform::setopt::CURLOPT_HTTPHEADER");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_VERBOSE, 0L), "Perform::setopt::CURLOPT_VERBOSE");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verify_host_ ? 2L : 0L),
                "Perform::setopt::CURLOPT_SSL_VERIFYHOST");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verify_peer_ ? 1L : 0L),
                "Perform::setopt::CURLOPT_SSL_VERIFYPEER");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_PROXY, proxy_.c_str()), "Perform::setopt::CURLOPT_PROXY");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str()),
                "Perform::setopt::CURLOPT_CUSTOMREQUEST");
  CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_URL, url.c_str()), "Perform::setopt::CURLOPT_URL");
  AllowOnlyWebProtocols(handle_, "Perform");
  // Sockets closed on exec, which an abort of the calling thread can shut down.
  sockets_.Install(handle_);

  HttpReply reply;
  ResponseReceiver receiver(reply.body, reply.headers);
  StreamedBodies streamed(streams, body);
  receiver.streams = &streamed;
  if (method != "HEAD") {
    streamed.InstallSource(handle_);
    SetResponseBodyReceiver(handle_, receiver);
    SetResponseHeadersReceiver(handle_, receiver);
  } else {
    CheckCurlCode(curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L), "Perform::setopt::CURLOPT_NOBODY");
  }

  uint64_t limit_ms = timeout_ms != 0 ? timeout_ms : Settings().timeout_ms;
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));

  std::string request_text = method + " " + url;
  streamed.BeginAttempt();
  ThrowIfCallAborted();
  // The handle serves one exchange at a time: an earlier one's abort is over.
  sockets_.Rearm();
  const AbortHook cut_off([](void* sockets) { static_cast<SocketTracker*>(sockets)->CutOff(); }, &sockets_);
  CURLcode rc = curl_easy_perform(handle_);
  if (cut_off.Woken()) throw CallAbortedError();
  if (sockets_.TakeOutOfMemory()) throw std::bad_alloc();
  receiver.RethrowFailure();
  CheckCurlCode(rc, request_text);

  long status = 0;
  CheckCurlCode(curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status),
                "Perform::getinfo::CURLINFO_RESPONSE_CODE");
  curl_off_t retry_after_s = 0;
  curl_easy_getinfo(handle_, CURLINFO_RETRY_AFTER, &retry_after_s);

  reply.status = static_cast<int>(status);
  reply.url = request_text;
  reply.retry_after_ms = static_cast<int64_t>(retry_after_s) * 1000;
  Log(kLogInfo, "> " + request_text + " [" + PrintHeaders(lines) + "] > " + std::to_string(reply.status) + " [ " +
                    PrintHeaders(reply.headers) + "]");
  return reply;
}

std::string PrintHeaders(const std::vector<std::string>& lines) {
  // Matches at the start of the line only and by exact case; a line that matches no prefix is left
  // out of the log.
  auto starts_with = [](const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; };
  std::string printed;
  for (const std::string& line : lines) {
    if (starts_with(line, "Content-Type") || starts_with(line, "Content-Length")) {
      printed += line + "; ";
    } else if (starts_with(line, "Authorization")) {
      // The size counts the whole line, name included: "Authorization: abc" prints as
      // "Authorization: 18; ".
      printed += "Authorization: " + std::to_string(line.size()) + "; ";
    }
  }
  return printed;
}

}  // namespace tav

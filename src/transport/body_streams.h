// A request's body source and response sink during one exchange, behind libcurl's read,
// seek and write callbacks.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "api/http_request.h"

namespace tav {

// One exchange's view of a request's bodies. Every request body reaches libcurl through
// the one read and seek pair here: the caller's body source, or else a source over the
// body held in memory. The source is read from offset 0 on every exchange, and the sink is
// told when an exchange begins, so that a retried or resent request carries the whole
// body again and the sink can start over. No exception may unwind through libcurl's C
// frames: what goes wrong inside a callback (a body shorter than announced, a callback
// that asks to abort) is kept here and thrown by RethrowFailure once curl_easy_perform has
// returned.
class StreamedBodies {
 public:
  // `body` is read in place: it must stay unchanged while the exchange runs. It is sent
  // when the streams hold no source.
  StreamedBodies(const BodyStreams& streams, const std::string& body);

  // Makes the handle read its upload from the source, announcing the source's length or,
  // when it is not known, sending the body chunked. For a method that sends a body only.
  void InstallSource(CURL* handle);
  // Tells the sink, if any, that an exchange begins; CallerAbortException when it asks to
  // abort.
  void BeginAttempt();
  // Whether the body now arriving on the handle goes to the sink: that of a 2xx reply,
  // decided at its first bytes. Any other reply's body stays in the reply record, where the
  // library judges it.
  bool TakesReplyBody(CURL* handle);
  // Hands reply bytes to the sink; returns what libcurl's write callback must return.
  size_t WriteReplyBody(const char* data, size_t count);
  // Throws what a callback kept, if anything.
  void RethrowFailure() const;

  // libcurl's read and seek callbacks over the source; `self` is the StreamedBodies.
  static size_t ReadSource(char* buffer, size_t size, size_t count, void* self);
  static int SeekSource(void* self, curl_off_t offset, int origin);

 private:
  const BodyStreams streams_;
  int64_t read_offset_ = 0;
  enum class ReplyBody { kUndecided, kToSink, kInRecord } reply_body_ = ReplyBody::kUndecided;
  int64_t written_ = 0;
  std::exception_ptr failure_;
};

}  // namespace tav
